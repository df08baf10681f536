#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/socket.h"
#include "base/runtime.h"
#include "base/sandbox.h"

namespace zorv_cli_lib::single_instance {

namespace {

constexpr std::string_view kLogTarget = "zorv_cli_lib::single_instance";
constexpr std::chrono::milliseconds kRetryStep{50};
constexpr int kReadTimeoutMs = 5000;

// The user's own temporary folder, made when missing. It is used only when it is a folder
// (not a link) of this user's that nobody else may enter, in a folder that nobody but the
// user and root may change: whatever lies in it then was put there by this user.
base::Result<std::filesystem::path> private_dir() {
  const std::filesystem::path dir = base::sandbox::user_temp_dir();
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::Error::from_errno(errno, "create " + dir.string()));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
    }
  }
  struct stat parent {};
  const bool private_folder = S_ISDIR(st.st_mode) && st.st_uid == me && (st.st_mode & 077) == 0;
  const bool steady_parent =
      ::lstat(dir.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
      (parent.st_uid == me || parent.st_uid == 0) && (parent.st_mode & 022) == 0;
  if (!private_folder || !steady_parent) {
    return base::fail(
        base::Error::make(base::ErrorKind::kPermissionDenied,
                          "the temporary folder " + dir.string() + " is not private to this user"));
  }
  return dir;
}

std::filesystem::path base_path(const std::filesystem::path& dir,
                                const std::filesystem::path& data_dir) {
  std::string digest = base::sha256_hex(data_dir.string()).substr(0, 16);
  return dir / ("org.zorv.client-" + digest);
}

base::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return base::fail(base::Error::invalid_input("socket path too long: " + text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

base::Result<base::UniqueFd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::from_errno(errno, "socket"));
  return base::UniqueFd(fd);
}

// One line (without its end), at most kMaxMessage bytes, within the read time-out.
base::Result<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() <= kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kReadTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::from_errno(errno, "poll"));
    }
    if (ready == 0) return base::fail(base::Error::timed_out("no message from the peer"));
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::from_errno(errno, "recv"));
    }
    if (n == 0) return line;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return base::fail(base::Error::invalid_data("message too long"));
}

// The user of the process at the other end, as the kernel reports it.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool same_user(int fd) { return peer_uid(fd) == ::geteuid(); }

base::Result<void> hand_over(const std::filesystem::path& socket_path, const Launch& self,
                             std::chrono::milliseconds time) {
  base::ordered_json message{{"args", self.args}, {"cwd", self.cwd.string()}};
  auto address = TRY(address_of(socket_path));
  auto deadline = std::chrono::steady_clock::now() + time;
  // The first instance may hold the lock a moment before it listens.
  while (true) {
    auto fd = TRY(new_socket());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      // The launch goes to this user's own instance or to nobody.
      if (const auto uid = peer_uid(fd.get()); uid != ::geteuid()) {
        return base::fail(base::Error::make(
            base::ErrorKind::kPermissionDenied,
            "the process listening at " + socket_path.string() + " is not this user's (uid " +
                (uid ? std::to_string(*uid) : std::string("unknown")) + ")"));
      }
      // A first instance that is wedged and reads nothing holds this launch only until then.
      TRY_VOID(base::net::send_all(fd.get(), message.dump() + "\n", deadline));
      auto answer = TRY(read_line(fd.get()));
      if (answer != "ok") return base::fail(base::Error::other("the running instance refused"));
      return {};
    }
    int err = errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(base::Error::from_errno(err, "connect " + socket_path.string()));
    }
    base::sleep_for(kRetryStep);
  }
}

}  // namespace

base::Result<std::variant<std::unique_ptr<Instance>, HandedOver>> claim(
    const std::filesystem::path& data_dir, const Launch& self,
    std::chrono::milliseconds hand_over_time) {
  auto base = base_path(TRY(private_dir()), data_dir);
  std::filesystem::path lock_path = base;
  lock_path += ".lock";
  std::filesystem::path socket_path = base;
  socket_path += ".sock";
  auto lock = TRY(base::open_fd(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + lock_path.string()));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail(
        base::Error::make(base::ErrorKind::kPermissionDenied,
                          "the lock file " + lock_path.string() + " is not this user's own"));
  }
  if (auto locked = base::lock_exclusive(lock.get(), base::LockMode::kNonBlocking); !locked) {
    if (locked.error().kind != base::ErrorKind::kUnavailable) return base::fail(locked.error());
    TRY_VOID(hand_over(socket_path, self, hand_over_time));
    return HandedOver{};
  }
  return std::make_unique<Instance>(std::move(lock), std::move(socket_path));
}

base::Result<void> Instance::listen(std::function<void(Launch)> on_launch) {
  auto address = TRY(address_of(m_socket_path));
  auto fd = TRY(new_socket());
  ::unlink(m_socket_path.c_str());  // left by a process that ended without cleaning up
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::fail(base::Error::from_errno(errno, "bind " + m_socket_path.string()));
  }
  ::chmod(m_socket_path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return base::fail(base::Error::from_errno(errno, "listen"));
  m_listener = std::move(fd);
  m_thread = std::thread([this, on_launch = std::move(on_launch)] {
    while (!m_stopping.load()) {
      int client = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      base::UniqueFd peer(client);
      if (!same_user(peer.get())) {
        base::log::warn(kLogTarget, "refused a launch hand-over from another user");
        continue;
      }
      auto line = read_line(peer.get());
      if (!line) continue;
      auto parsed = base::parse_json(*line);
      if (!parsed || !parsed->is_object()) continue;
      Launch launch;
      if (auto args = parsed->find("args"); args != parsed->end() && args->is_array()) {
        for (const auto& arg : *args) {
          if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
        }
      }
      if (auto cwd = parsed->find("cwd"); cwd != parsed->end() && cwd->is_string()) {
        launch.cwd = cwd->get<std::string>();
      }
      (void)base::send_all(peer.get(), "ok\n");
      on_launch(std::move(launch));
    }
  });
  return {};
}

Instance::~Instance() {
  m_stopping.store(true);
  if (m_listener.valid()) ::shutdown(m_listener.get(), SHUT_RDWR);
  if (m_thread.joinable()) m_thread.join();
  if (m_listener.valid()) ::unlink(m_socket_path.c_str());
}

}  // namespace zorv_cli_lib::single_instance
