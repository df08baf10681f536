/*
 * Decides by a file lock whether a process is the first for its data folder, and carries later
 * launches to that first one. `claim` takes the lock or, finding it held, sends its launch through
 * `hand_over` as one line of JSON and reads one word back. On the other side the thread started by
 * `Instance::listen` reads that line, asks its callback and writes the word. The lock alone
 * settles who is first; the socket is only the way to reach the holder.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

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
// Pause between connection attempts: a hand-over given 300 ms tries about six times before it
// gives up.
constexpr std::chrono::milliseconds kRetryStep{50};
constexpr std::chrono::seconds kReadTimeout{5};

// The user's own temporary folder, made when missing. It is used only when it is a folder
// (not a link) of this user's that nobody else may enter, in a folder that nobody but the
// user and root may change: whatever lies in it then was put there by this user.
base::Result<std::filesystem::path> private_dir() {
  const std::filesystem::path dir = base::sandbox::user_temp_dir();
  const uid_t me = ::geteuid();
  struct stat st {};
  // `lstat` reports a link as a link, so one standing in for the folder fails the directory check
  // below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    // Two launches may both find the folder missing. The loser's `EEXIST` is accepted, and the
    // second `lstat` reads whatever is there now.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::Error::from_errno(errno, "create " + dir.string()));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return base::fail(base::Error::from_errno(errno, "stat " + dir.string()));
    }
  }
  struct stat parent {};
  // No bit for group or others may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // fails.
  const bool private_folder = S_ISDIR(st.st_mode) && st.st_uid == me && (st.st_mode & 077) == 0;
  // Others may read the parent but not write to it: 0755 & 022 is 0 and passes, 0775 & 022 is 020
  // and fails. Someone able to write there could swap the folder after the check.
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
  // The digest is taken over the path's text, so launches meet only when they spell the data
  // folder the same way.
  std::string digest = base::sha256_hex(data_dir.string()).substr(0, 16);
  return dir / ("org.zorv.client-" + digest);
}

// One line (without its end), at most kMaxMessage bytes, each read within the read time-out.
base::Result<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() <= kMaxMessage) {
    auto got = base::net::receive_some(fd, std::span<char>(buffer),
                                       std::chrono::steady_clock::now() + kReadTimeout);
    if (!got) {
      if (got.error().kind == base::ErrorKind::kTimedOut) {
        return base::fail(base::Error::timed_out("no message from the peer"));
      }
      return base::fail(got.error());
    }
    // The peer closed early: what came so far is returned, possibly nothing. Callers turn an empty
    // line down, as it is neither an answer word nor JSON.
    if (*got == 0) return line;
    line.append(buffer, *got);
    // Anything after the line end is dropped, as each connection carries one message each way.
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return base::fail(base::Error::invalid_data("message too long"));
}

bool same_user(int fd) {
  const auto uid = base::net::peer_uid(fd);
  // A peer whose user can't be determined counts as a stranger.
  return uid && *uid == ::geteuid();
}

constexpr std::string_view kTaken = "ok";
constexpr std::string_view kEnding = "ending";

// Whether the running instance took the launch (true) or is ending (false).
base::Result<bool> hand_over(const std::filesystem::path& socket_path, const Launch& self,
                             std::chrono::milliseconds time) {
  base::ordered_json message{{"args", self.args}, {"cwd", self.cwd.string()}};
  const sockaddr_un address = TRY(base::net::unix_address(socket_path));
  // Covers connecting and sending together. The answer is read under `kReadTimeout` instead, so
  // the whole call can outlast `time`.
  auto deadline = std::chrono::steady_clock::now() + time;
  // The first instance may hold the lock a moment before it listens.
  while (true) {
    auto fd = TRY(base::net::open_unix_stream());
    auto connected = base::net::connect_unix(fd.get(), address);
    if (connected) {
      // The launch goes to this user's own instance or to nobody.
      if (const auto uid = base::net::peer_uid(fd.get()); !uid || *uid != ::geteuid()) {
        return base::fail(base::Error::make(
            base::ErrorKind::kPermissionDenied,
            "the process listening at " + socket_path.string() + " is not this user's (uid " +
                (uid ? std::to_string(*uid) : std::string("unknown")) + ")"));
      }
      // A first instance that is wedged and reads nothing holds this launch only until then.
      TRY_VOID(base::net::send_all(fd.get(), message.dump() + "\n", deadline));
      auto answer = TRY(read_line(fd.get()));
      if (answer == kEnding) return false;
      if (answer != kTaken) return base::fail(base::Error::other("the running instance refused"));
      return true;
    }
    // Checked after an attempt, so even a zero `time` gets one try at connecting.
    if (std::chrono::steady_clock::now() >= deadline) return base::fail(connected.error());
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
  // The lock file is left in place when an instance ends. Were it deleted, two processes could
  // each lock a different file under the same name.
  auto lock = TRY(base::open_fd(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  struct stat st {};
  // Looks at the opened descriptor rather than the path, so the file checked is the very file
  // locked.
  if (::fstat(lock.get(), &st) != 0) {
    return base::fail(base::Error::from_errno(errno, "stat " + lock_path.string()));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail(
        base::Error::make(base::ErrorKind::kPermissionDenied,
                          "the lock file " + lock_path.string() + " is not this user's own"));
  }
  if (auto locked = base::lock_exclusive(lock.get(), base::LockMode::kNonBlocking); !locked) {
    // Only `kUnavailable` means another process holds the lock; other errors end the claim.
    if (locked.error().kind != base::ErrorKind::kUnavailable) return base::fail(locked.error());
    if (TRY(hand_over(socket_path, self, hand_over_time))) return HandedOver{};
    std::fprintf(stderr, "%s\n", std::string(kWaitForExitLine).c_str());
    std::fflush(stderr);
    // Waits without a time limit. Once it returns, this process is the first instance and runs its
    // own launch.
    TRY_VOID(base::lock_exclusive(lock.get(), base::LockMode::kBlocking));
  }
  return std::make_unique<Instance>(std::move(lock), std::move(socket_path));
}

base::Result<void> Instance::listen(std::function<bool(Launch)> on_launch) {
  const sockaddr_un address = TRY(base::net::unix_address(m_socket_path));
  std::error_code ignored;
  // A socket left by a process that ended without cleaning up.
  std::filesystem::remove(m_socket_path, ignored);
  m_listener = TRY(base::net::listen_unix(address, 0600, 8));
  // Peers are served one after another, so `on_launch` should return quickly: the sender waits for
  // its answer and others queue behind it.
  m_thread = std::thread([this, on_launch = std::move(on_launch)] {
    while (!m_stopping.load()) {
      auto accepted = base::net::accept_stream(m_listener.get(), base::net::Blocking::kBlocking);
      if (!accepted || !*accepted) return;  // shut down
      base::UniqueFd peer = std::move(**accepted);
      if (!same_user(peer.get())) {
        base::log::warn(kLogTarget, "refused a launch hand-over from another user");
        continue;
      }
      auto line = read_line(peer.get());
      // A failed read or malformed message closes the connection unanswered, which the sender
      // reports as a refusal. Inside a valid object, unusable parts are skipped: args of ["a", 5]
      // arrive as just "a".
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
      const bool taken = on_launch(std::move(launch));
      (void)base::send_all(peer.get(), fmt::format("{}\n", taken ? kTaken : kEnding));
    }
  });
  return {};
}

Instance::~Instance() {
  m_stopping.store(true);
  // Wakes the thread from its blocking accept; without this the join could wait forever. The
  // destructor must not run on the listener thread, which can't join itself.
  if (m_listener.valid()) (void)base::net::shut_down(m_listener.get());
  if (m_thread.joinable()) m_thread.join();
  std::error_code ignored;
  // Runs while `m_lock` is still held, since members are destroyed after this body. A successor
  // can't have made its own socket yet, so only this instance's is removed.
  if (m_listener.valid()) std::filesystem::remove(m_socket_path, ignored);
}

}  // namespace zorv_cli_lib::single_instance
