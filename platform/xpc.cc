#include "platform/xpc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/net/socket.h"
#include "base/sandbox.h"
#include "platform/codesign.h"

namespace platform::xpc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSocketDir = "/var/run/zorv-xpc";
constexpr std::string_view kHelloKey = "xpc.accepted";
// The longest a peer's check may take (its executable is hashed once per file).
constexpr auto kCheckTime = std::chrono::seconds(20);
// Connections of one user that may be in their check at once: a user whose checks are slow
// (huge executables, a file system that does not answer) holds up only their own.
constexpr std::size_t kMaxChecksPerUser = 8;

// The type tag before each value on the wire.
constexpr std::uint8_t kTypeString = 1;
constexpr std::uint8_t kTypeData = 2;
constexpr std::uint8_t kTypeBool = 3;
constexpr std::uint8_t kTypeInt64 = 4;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

class Reader {
 public:
  explicit Reader(std::string_view body) : m_rest(body) {}
  bool u8(std::uint8_t& out) {
    if (m_rest.empty()) return false;
    out = static_cast<std::uint8_t>(m_rest[0]);
    m_rest.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (m_rest.size() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<std::uint8_t>(m_rest[i]);
    m_rest.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (m_rest.size() < 8) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | static_cast<std::uint8_t>(m_rest[i]);
    m_rest.remove_prefix(8);
    return true;
  }
  bool bytes(std::string& out) {
    std::uint32_t size = 0;
    if (!u32(size) || m_rest.size() < size) return false;
    out.assign(m_rest.substr(0, size));
    m_rest.remove_prefix(size);
    return true;
  }
  bool done() const { return m_rest.empty(); }

 private:
  std::string_view m_rest;
};

int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

enum class ReadEnd { kOk, kEof, kTimedOut, kTooLarge, kIo, kWoken, kForeign, kWriterGone };

// Waits until `fd` is readable, the deadline passes, `wake` (when given) is signalled or the
// process behind the pidfd `writer` (when given) has ended with nothing left to read.
ReadEnd wait_readable(int fd, std::optional<Clock::time_point> deadline, int wake,
                      int writer = -1) {
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}, {writer, POLLIN, 0}};
    const int count = ::poll(fds, 3, remaining_ms(deadline));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ReadEnd::kIo;
    if (count == 0) return ReadEnd::kTimedOut;
    if (wake >= 0 && (fds[1].revents & POLLIN) != 0) return ReadEnd::kWoken;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return ReadEnd::kOk;
    if (writer >= 0 && fds[2].revents != 0) return ReadEnd::kWriterGone;
    return ReadEnd::kOk;
  }
}

// Who wrote what a read returns. With SO_PASSCRED on the reading socket every read carries
// the credentials of the one process that wrote its bytes (the kernel never joins the bytes
// of two writers in one read, and gives pid 0 for bytes that came without credentials).
struct Writers {
  std::optional<ucred>* first = nullptr;  // receives the first read's credentials
  pid_t required = 0;                     // when set, every read must come from this pid
  pid_t foreign = 0;                      // the writer of a read that did not
  int required_alive = -1;                // pidfd of `required`: its end ends the wait
};

// Reads exactly `size` bytes.
ReadEnd read_exact(int fd, char* out, std::size_t size, std::optional<Clock::time_point> deadline,
                   int wake, Writers* writers = nullptr) {
  while (size > 0) {
    const int writer = writers != nullptr ? writers->required_alive : -1;
    if (const ReadEnd waited = wait_readable(fd, deadline, wake, writer); waited != ReadEnd::kOk) {
      return waited;
    }
    iovec io{out, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (writers != nullptr) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return errno == ECONNRESET ? ReadEnd::kEof : ReadEnd::kIo;
    if (got == 0) return ReadEnd::kEof;
    if (writers != nullptr) {
      std::optional<ucred> credentials;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred value{};
          std::memcpy(&value, CMSG_DATA(c), sizeof value);
          credentials = value;
        }
      }
      if (writers->first != nullptr) {
        *writers->first = credentials;
        writers->first = nullptr;  // only the first read's are kept
      }
      if (writers->required != 0 && (!credentials || credentials->pid != writers->required)) {
        writers->foreign = credentials ? credentials->pid : 0;
        return ReadEnd::kForeign;
      }
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return ReadEnd::kOk;
}

struct Frame {
  ReadEnd end = ReadEnd::kOk;
  std::string body;
  bool partial = false;  // some bytes of the frame had arrived before it ended
};

Frame read_frame(int fd, std::optional<Clock::time_point> deadline, int wake = -1,
                 Writers* writers = nullptr) {
  Frame frame;
  char header[4];
  frame.end = read_exact(fd, header, 1, deadline, wake, writers);
  if (frame.end != ReadEnd::kOk) return frame;
  frame.partial = true;
  frame.end = read_exact(fd, header + 1, 3, deadline, wake, writers);
  if (frame.end != ReadEnd::kOk) return frame;
  std::uint32_t size = 0;
  for (char c : header) size = (size << 8) | static_cast<std::uint8_t>(c);
  if (size > kMaxFrame) {
    frame.end = ReadEnd::kTooLarge;
    return frame;
  }
  // The body grows as its bytes arrive: a header alone never reserves its announced size.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (frame.body.size() < size) {
    const std::size_t have = frame.body.size();
    const std::size_t want = std::min<std::size_t>(size - have, kStep);
    frame.body.resize(have + want);
    frame.end = read_exact(fd, frame.body.data() + have, want, deadline, wake, writers);
    if (frame.end != ReadEnd::kOk) return frame;
  }
  return frame;
}

// As above, keeping the credentials of the frame's first read.
Frame read_frame(int fd, std::optional<Clock::time_point> deadline, int wake,
                 std::optional<ucred>* credentials) {
  Writers writers{.first = credentials};
  return read_frame(fd, deadline, wake, &writers);
}

// Writes all of `bytes`. With a deadline the socket is written without blocking and waited
// for until then: a peer that stops reading cannot hold the writer.
bool write_all(int fd, std::string_view bytes, const ucred* credentials = nullptr,
               std::optional<Clock::time_point> deadline = std::nullopt) {
  bool first = true;
  while (!bytes.empty()) {
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))]{};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (first && credentials != nullptr) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_CREDENTIALS;
      c->cmsg_len = CMSG_LEN(sizeof(ucred));
      std::memcpy(CMSG_DATA(c), credentials, sizeof(ucred));
    }
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
      continue;
    }
    if (sent <= 0) return false;
    first = false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool write_frame(int fd, const Dictionary& dictionary, const ucred* credentials = nullptr,
                 std::optional<Clock::time_point> deadline = std::nullopt) {
  const std::string body = encode(dictionary);
  std::string frame;
  frame.reserve(body.size() + 4);
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  return write_all(fd, frame, credentials, deadline);
}

TransportError error(ErrorKind kind, std::string description) {
  return TransportError{kind, std::move(description)};
}

TransportError invalid() { return error(ErrorKind::kInvalid, std::string(kInvalidDescription)); }

// The socket folder must be root's and writable by nobody else, or another user could put a
// socket of their own in the helper's place.
bool folder_trusted(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 022) == 0;
}

// Whether the peer has closed its end (or the connection failed).
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The server's code against the requirement. A root server that launchd started is known to
// a user's process by launchd's record of it, written just after the start: a server that
// answers before its record is there is asked about again, until the deadline.
codesign::CsResult<codesign::SigningInfo> server_code(int fd, pid_t pid,
                                                      const codesign::Requirement& requirement,
                                                      Clock::time_point deadline) {
  for (;;) {
    auto checked = codesign::check_guest_code(pid, requirement);
    if (checked || checked.error() != codesign::kErrSecCSNoSuchCode || hung_up(fd) ||
        Clock::now() >= deadline) {
      return checked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// ---- Dictionary ----

void Dictionary::set_string(std::string_view key, std::string value) {
  m_values.insert_or_assign(std::string(key), Value(std::move(value)));
}
void Dictionary::set_data(std::string_view key, std::string bytes) {
  m_values.insert_or_assign(std::string(key), Value(Data{std::move(bytes)}));
}
void Dictionary::set_bool(std::string_view key, bool value) {
  m_values.insert_or_assign(std::string(key), Value(value));
}
void Dictionary::set_int64(std::string_view key, std::int64_t value) {
  m_values.insert_or_assign(std::string(key), Value(value));
}

const Value* Dictionary::find(std::string_view key) const {
  auto it = m_values.find(key);
  return it == m_values.end() ? nullptr : &it->second;
}

std::optional<std::string> Dictionary::get_string(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}
std::optional<std::string> Dictionary::get_data(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr || !std::holds_alternative<Data>(*value)) return std::nullopt;
  return std::get<Data>(*value).bytes;
}
std::optional<bool> Dictionary::get_bool(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr || !std::holds_alternative<bool>(*value)) return std::nullopt;
  return std::get<bool>(*value);
}
std::optional<std::int64_t> Dictionary::get_int64(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::int64_t>(*value)) return std::nullopt;
  return std::get<std::int64_t>(*value);
}

std::string Dictionary::describe() const {
  return fmt::format("<dictionary: {} keys>", m_values.size());
}

std::string encode(const Dictionary& dictionary) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(dictionary.size()));
  for (const auto& [key, value] : dictionary.values()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += static_cast<char>(kTypeString);
      put_bytes(out, key);
      put_bytes(out, *text);
    } else if (const auto* data = std::get_if<Data>(&value)) {
      out += static_cast<char>(kTypeData);
      put_bytes(out, key);
      put_bytes(out, data->bytes);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out += static_cast<char>(kTypeBool);
      put_bytes(out, key);
      out += static_cast<char>(*flag ? 1 : 0);
    } else {
      out += static_cast<char>(kTypeInt64);
      put_bytes(out, key);
      const auto number = static_cast<std::uint64_t>(std::get<std::int64_t>(value));
      for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((number >> shift) & 0xff);
      }
    }
  }
  return out;
}

base::Result<Dictionary> decode(std::string_view body) {
  auto bad = [](std::string_view what) {
    return base::fail(base::Error::invalid_data(fmt::format("malformed message: {}", what)));
  };
  Reader reader(body);
  std::uint32_t count = 0;
  if (!reader.u32(count)) return bad("no entry count");
  Dictionary dictionary;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t type = 0;
    std::string key;
    if (!reader.u8(type) || !reader.bytes(key)) return bad("truncated entry");
    if (dictionary.find(key) != nullptr) return bad("duplicate key");
    switch (type) {
      case kTypeString: {
        std::string text;
        if (!reader.bytes(text)) return bad("truncated string");
        dictionary.set_string(key, std::move(text));
        break;
      }
      case kTypeData: {
        std::string data;
        if (!reader.bytes(data)) return bad("truncated data");
        dictionary.set_data(key, std::move(data));
        break;
      }
      case kTypeBool: {
        std::uint8_t flag = 0;
        if (!reader.u8(flag) || flag > 1) return bad("bad bool");
        dictionary.set_bool(key, flag == 1);
        break;
      }
      case kTypeInt64: {
        std::uint64_t number = 0;
        if (!reader.u64(number)) return bad("truncated int64");
        dictionary.set_int64(key, static_cast<std::int64_t>(number));
        break;
      }
      default:
        return bad("unknown value type");
    }
  }
  if (!reader.done()) return bad("trailing bytes");
  return dictionary;
}

fs::path socket_dir() { return base::sandbox::system_path(kSocketDir); }

bool valid_service_name(std::string_view service) {
  return !service.empty() && service != "." && service != ".." &&
         service.find('/') == std::string_view::npos &&
         service.find('\0') == std::string_view::npos;
}

fs::path socket_path(std::string_view service) {
  return socket_dir() / (std::string(service) + ".sock");
}

// ---- Client ----

base::Result<ClientConnection, TransportError> ClientConnection::connect(std::string_view service,
                                                                         const ServerPolicy& policy,
                                                                         Deadline deadline) {
  if (!valid_service_name(service)) return base::fail(invalid());
  std::optional<codesign::Requirement> requirement;
  if (policy.requirement) {
    auto parsed = codesign::parse_requirement(*policy.requirement);
    if (!parsed) {
      return base::fail(error(ErrorKind::kPeerRefused, "unreadable server requirement"));
    }
    requirement = *parsed;
  }
  const fs::path path = socket_path(service);
  if (policy.require_root && !folder_trusted(path.parent_path())) {
    return base::fail(error(ErrorKind::kPeerRefused, fmt::format("{} is not a root-owned folder",
                                                                 path.parent_path().string())));
  }
  auto opened = base::net::open_unix_stream();
  if (!opened) return base::fail(invalid());
  base::UniqueFd fd = std::move(*opened);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const auto address = base::net::unix_address(path);
  if (!address) return base::fail(invalid());
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::fail(invalid());

  // The server's first frame says it accepted the connection and carries its credentials.
  std::optional<ucred> credentials;
  Frame hello = read_frame(fd.get(), deadline, -1, &credentials);
  if (hello.end == ReadEnd::kTimedOut) {
    return base::fail(error(ErrorKind::kTimedOut, "no answer from the service"));
  }
  if (hello.end != ReadEnd::kOk) return base::fail(invalid());
  auto decoded = decode(hello.body);
  if (!decoded || !decoded->get_bool(kHelloKey).value_or(false) || !credentials) {
    return base::fail(invalid());
  }
  const PeerInfo peer{credentials->pid, credentials->uid, credentials->gid};
  if (policy.require_root && peer.uid != 0) {
    return base::fail(error(ErrorKind::kPeerRefused,
                            fmt::format("the server runs as uid {}, not root", peer.uid)));
  }
  std::optional<std::string> code_hash;
  if (requirement) {
    auto checked = server_code(fd.get(), peer.pid, *requirement, deadline);
    if (!checked) {
      return base::fail(error(ErrorKind::kPeerRefused,
                              fmt::format("the server (pid {}) fails its code requirement "
                                          "(OSStatus {})",
                                          peer.pid, checked.error())));
    }
    // The server holds its end open until it has a request; had it gone while its executable
    // was read, the pid might name another process by now.
    if (hung_up(fd.get())) return base::fail(invalid());
    code_hash = checked->unique;
  }
  return ClientConnection(std::move(fd), peer, std::move(code_hash));
}

base::Result<Dictionary, TransportError> ClientConnection::send_with_reply(
    const Dictionary& request, Deadline deadline) {
  if (!m_fd.valid()) return base::fail(invalid());
  // A server that reads nothing (stopped, or wedged) holds the request only until the deadline.
  if (!write_frame(m_fd.get(), request, nullptr, deadline)) {
    if (Clock::now() >= deadline) {
      return base::fail(
          error(ErrorKind::kTimedOut, "the service did not take the request in time"));
    }
    return base::fail(error(ErrorKind::kInterrupted, std::string(kInterruptedDescription)));
  }
  Frame reply = read_frame(m_fd.get(), deadline);
  switch (reply.end) {
    case ReadEnd::kOk:
      break;
    case ReadEnd::kTimedOut:
      return base::fail(error(ErrorKind::kTimedOut, "no reply in time"));
    case ReadEnd::kTooLarge:
      return base::fail(error(ErrorKind::kMalformed, "reply frame larger than the limit"));
    default:
      return base::fail(error(ErrorKind::kInterrupted, std::string(kInterruptedDescription)));
  }
  auto decoded = decode(reply.body);
  if (!decoded) return base::fail(error(ErrorKind::kMalformed, decoded.error().message));
  return std::move(*decoded);
}

void ClientConnection::cancel() { m_fd.reset(); }

// ---- Server ----

namespace {

// The folders a hardened peer may map executable code from, besides its own executable: the
// application bundle that holds this server's executable, and the system's library folders,
// which must belong to root and be writable by nobody else down to the file. These are the
// kernel's paths: it reports mappings by their paths on this machine, and the system's
// folders are the machine's own, not the sandbox's.
constexpr std::array<std::string_view, 6> kSystemLibraryFolders = {
    "/lib", "/lib32", "/lib64", "/usr/lib", "/usr/lib32", "/usr/lib64"};

// "<bundle>.app/Contents" of this process's executable, or nothing outside a bundle.
std::optional<fs::path> own_bundle_contents() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (fs::path dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") return dir / "Contents";
  }
  return std::nullopt;
}

bool is_below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Every folder from "/" down to the one holding `path` is root's and writable by nobody else,
// and so is `path`, a regular file. A file deleted since it was mapped ("(deleted)" after the
// path, as after a system update) is judged by its folders alone: only root could have put a
// file there.
bool root_owned_down_to(std::string_view reported) {
  constexpr std::string_view kDeleted = " (deleted)";
  const bool deleted = reported.ends_with(kDeleted);
  const fs::path path(reported.substr(0, reported.size() - (deleted ? kDeleted.size() : 0)));
  auto sound = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; };
  fs::path walked = "/";
  struct stat st {};
  for (const fs::path& part : path.relative_path()) {
    if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !sound(st)) return false;
    walked /= part;
  }
  if (deleted) return true;
  return ::lstat(walked.c_str(), &st) == 0 && S_ISREG(st.st_mode) && sound(st);
}

std::optional<std::string> read_at(int dir, const char* name) {
  base::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// A connecting process, held by a descriptor of its /proc folder: the descriptor keeps naming
// that process, and reads through it fail once the process has gone, even when its pid has
// been given to another process since. The server is root, so it may read every entry. It is
// held by a pidfd as well, which becomes readable when the process ends: a connection lives no
// longer than its process, as an XPC connection does, even when its socket was handed on.
class PeerProcess {
 public:
  static std::optional<PeerProcess> open(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    base::UniqueFd dir(
        ::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    base::UniqueFd alive(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!alive.valid()) return std::nullopt;
    // The process behind the folder still runs after the pidfd was made, so the pid named that
    // process then and the pidfd is its own.
    if (!read_at(dir.get(), "stat")) return std::nullopt;
    return PeerProcess(pid, std::move(dir), std::move(alive));
  }

  // Readable once the process has ended.
  int alive_fd() const { return m_alive.get(); }

  // Why the process may not be admitted under `requirement`, or nothing. Checks it is not
  // being traced, maps no code from outside the allowed folders, and runs an executable that
  // satisfies the requirement; the executable is remembered for `changed`.
  std::optional<std::string> refuse_admission(const codesign::Requirement& requirement,
                                              const std::optional<fs::path>& bundle,
                                              Clock::time_point deadline) {
    base::UniqueFd exe(::openat(m_dir.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!exe.valid() || ::fstat(exe.get(), &st) != 0) return gone();
    m_exe = FileId{st.st_dev, st.st_ino};
    if (auto refused = refuse_running(bundle)) return refused;
    auto checked = codesign::check_open_code(exe.get(), requirement, deadline);
    if (!checked) {
      return fmt::format("pid {} 不满足签名要求（OSStatus {}）", m_pid, checked.error());
    }
    // The process may have replaced its program while the old one was hashed.
    return changed(bundle);
  }

  // Why the process is no longer the one admitted (another executable, traced, or mapping
  // code from outside the allowed folders), or nothing.
  std::optional<std::string> changed(const std::optional<fs::path>& bundle) const {
    base::UniqueFd exe(::openat(m_dir.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!exe.valid() || ::fstat(exe.get(), &st) != 0) return gone();
    if (FileId{st.st_dev, st.st_ino} != m_exe) {
      return fmt::format("pid {} 已换成另一个程序，不再是接纳时的进程", m_pid);
    }
    return refuse_running(bundle);
  }

 private:
  PeerProcess(pid_t pid, base::UniqueFd dir, base::UniqueFd alive)
      : m_pid(pid), m_dir(std::move(dir)), m_alive(std::move(alive)) {}

  std::string gone() const { return fmt::format("pid {} 已退出", m_pid); }

  std::optional<std::string> refuse_running(const std::optional<fs::path>& bundle) const {
    const auto status = read_at(m_dir.get(), "status");
    if (!status) return gone();
    const std::size_t at = status->find("\nTracerPid:");
    if (at == std::string::npos) return gone();
    const long tracer = std::strtol(status->c_str() + at + 11, nullptr, 10);
    if (tracer != 0) return fmt::format("pid {} 正被进程 {} 跟踪调试", m_pid, tracer);
    return refuse_foreign_code(bundle);
  }

  // The stand-in's library validation: every file the process maps executable is its own
  // executable, a file of the application bundle or a root-owned system library.
  std::optional<std::string> refuse_foreign_code(const std::optional<fs::path>& bundle) const {
    const auto maps = read_at(m_dir.get(), "maps");
    std::array<char, PATH_MAX> link{};
    const ssize_t length = ::readlinkat(m_dir.get(), "exe", link.data(), link.size() - 1);
    if (!maps || length <= 0) return gone();
    const std::string_view own(link.data(), static_cast<std::size_t>(length));
    std::set<std::string, std::less<>> trusted;
    std::size_t start = 0;
    while (start < maps->size()) {
      std::size_t end = maps->find('\n', start);
      if (end == std::string::npos) end = maps->size();
      const std::string_view line = std::string_view(*maps).substr(start, end - start);
      start = end + 1;
      // "start-end perms offset dev inode path"
      std::size_t field = 0;
      std::size_t pos = 0;
      std::string_view perms;
      std::string_view inode;
      while (field < 5 && pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t word = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        if (field == 1) perms = line.substr(word, pos - word);
        if (field == 4) inode = line.substr(word, pos - word);
        ++field;
      }
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const std::string_view path = line.substr(pos);
      // Memory that no file backs (inode 0: anonymous memory, the vDSO) is not loaded code.
      if (perms.size() < 3 || perms[2] != 'x' || inode == "0" || inode.empty()) continue;
      if (path == own || trusted.contains(path)) continue;
      const bool in_bundle = bundle && is_below(path, bundle->native());
      const bool in_system =
          std::any_of(kSystemLibraryFolders.begin(), kSystemLibraryFolders.end(),
                      [&](std::string_view folder) { return is_below(path, folder); }) &&
          path.find("/../") == std::string_view::npos && root_owned_down_to(path);
      if (!in_bundle && !in_system) {
        return fmt::format("pid {} 载入了应用包和系统库目录以外的代码：{}", m_pid, path);
      }
      trusted.emplace(path);
    }
    return std::nullopt;
  }

  pid_t m_pid;
  base::UniqueFd m_dir;
  base::UniqueFd m_alive;
  FileId m_exe;
};

class ServerConnectionImpl final : public ServerConnection {
 public:
  ServerConnectionImpl(base::UniqueFd fd, PeerInfo peer, std::optional<PeerProcess> process,
                       std::chrono::milliseconds send_time)
      : m_fd(std::move(fd)), m_peer(peer), m_process(std::move(process)), m_send_time(send_time) {}
  const PeerInfo& peer() const override { return m_peer; }
  base::Result<void> send(const Dictionary& reply) override {
    std::lock_guard lock(m_write);
    if (m_cancelled.load()) {
      return base::fail(base::Error::make(base::ErrorKind::kUnavailable, "the client has gone"));
    }
    if (!write_frame(m_fd.get(), reply, nullptr, Clock::now() + m_send_time)) {
      cancel();  // gone, or not reading: either way the connection is over
      return base::fail(base::Error::make(base::ErrorKind::kUnavailable,
                                          "the client has gone or stopped reading"));
    }
    return {};
  }
  void cancel() override {
    m_cancelled = true;
    ::shutdown(m_fd.get(), SHUT_RDWR);
  }
  int fd() const { return m_fd.get(); }
  // The admitted process, when the listener has a requirement.
  const std::optional<PeerProcess>& process() const { return m_process; }

 private:
  base::UniqueFd m_fd;
  PeerInfo m_peer;
  std::optional<PeerProcess> m_process;
  std::chrono::milliseconds m_send_time;
  std::mutex m_write;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace

namespace {

// The descriptor named by `text` when it is a listening stream socket bound at `path`, else -1.
int handed_listening_socket(const std::string& text, const fs::path& path) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  const int fd = std::stoi(text);
  sockaddr_un bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      bound.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
    return -1;
  }
  const std::size_t name_length =
      ::strnlen(bound.sun_path, length - offsetof(sockaddr_un, sun_path));
  if (path != fs::path(std::string(bound.sun_path, name_length))) return -1;
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return -1;
  size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return -1;
  }
  return fd;
}

}  // namespace

struct Listener::State {
  base::UniqueFd listen_fd;
  base::UniqueFd wake;         // eventfd that ends the accept loop and every connection wait
  base::UniqueFd accept_wake;  // eventfd that ends the accept loop alone
  std::mutex accept_mutex;     // serialises stopping the accept loop
  std::atomic<bool> accept_stopped{false};
  fs::path path;
  bool owns_path = false;
  std::optional<codesign::Requirement> requirement;
  std::chrono::milliseconds send_time = kSendTime;
  std::optional<fs::path> bundle = own_bundle_contents();
  ServerHandlers handlers;
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable idle;
  std::set<std::shared_ptr<ServerConnectionImpl>> connections;  // admitted ones
  std::size_t running = 0;                // connection threads: being checked or served
  std::map<uid_t, std::size_t> checking;  // connections being checked, by the peer's user
  bool closing = false;

  void admit_and_serve(base::UniqueFd client, const PeerInfo& peer);
  void serve(const std::shared_ptr<ServerConnectionImpl>& connection);
  void finish_connection();
  void refuse(std::string_view reason) const {
    if (handlers.on_refused) handlers.on_refused(reason);
  }
  void accept_loop();
  void stop_accepting();
};

// On the connection's own thread: the peer's check (with a deadline), the server's
// credentials, then the connection's messages until it ends.
void Listener::State::admit_and_serve(base::UniqueFd client, const PeerInfo& peer) {
  // The peer is checked before anything is read from it; a refused peer only sees the
  // connection close.
  std::optional<PeerProcess> process;
  std::optional<std::string> refused;
  if (requirement) {
    process = PeerProcess::open(peer.pid);
    refused = process ? process->refuse_admission(*requirement, bundle, Clock::now() + kCheckTime)
                      : fmt::format("pid {} 已退出", peer.pid);
  }
  {
    std::lock_guard lock(mutex);
    if (--checking[peer.uid] == 0) checking.erase(peer.uid);
  }
  if (refused) {
    refuse(fmt::format("uid {}：{}", peer.uid, *refused));
    finish_connection();
    return;
  }
  Dictionary hello;
  hello.set_bool(kHelloKey, true);
  const ucred own{::getpid(), ::geteuid(), ::getegid()};
  if (!write_frame(client.get(), hello, &own, Clock::now() + send_time)) {
    finish_connection();
    return;
  }
  auto connection = std::make_shared<ServerConnectionImpl>(std::move(client), peer,
                                                           std::move(process), send_time);
  {
    std::lock_guard lock(mutex);
    if (closing) {
      connection->cancel();
    } else {
      connections.insert(connection);
    }
  }
  serve(connection);
}

void Listener::State::serve(const std::shared_ptr<ServerConnectionImpl>& connection) {
  const pid_t admitted = connection->peer().pid;
  for (;;) {
    // Only the admitted process may speak on the connection: a socket handed to another
    // process, or kept across an exec into another program, is refused at its first message.
    // Once that process has ended nobody may speak on it, so the connection ends with it.
    Writers writers{
        .required = admitted,
        .required_alive = connection->process() ? connection->process()->alive_fd() : -1};
    Frame frame = read_frame(connection->fd(), std::nullopt, wake.get(), &writers);
    if (frame.end == ReadEnd::kForeign) {
      refuse(fmt::format("消息的写入者 pid {} 不是接纳的进程 pid {}", writers.foreign, admitted));
      break;
    }
    if (frame.end != ReadEnd::kOk) break;
    if (connection->process()) {
      if (auto changed = connection->process()->changed(bundle)) {
        refuse(*changed);
        break;
      }
    }
    auto request = decode(frame.body);
    if (!request) break;  // an unreadable message ends the connection, as XPC does
    if (handlers.on_message) handlers.on_message(connection, std::move(*request));
  }
  ::shutdown(connection->fd(), SHUT_RDWR);
  if (handlers.on_end) handlers.on_end(connection);
  {
    std::lock_guard lock(mutex);
    connections.erase(connection);
  }
  finish_connection();
}

void Listener::State::finish_connection() {
  std::lock_guard lock(mutex);
  --running;
  idle.notify_all();
}

void Listener::State::accept_loop() {
  for (;;) {
    if (wait_readable(listen_fd.get(), std::nullopt, accept_wake.get()) != ReadEnd::kOk) return;
    base::UniqueFd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const int on = 1;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        ::setsockopt(client.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      continue;
    }
    const PeerInfo peer{credentials.pid, credentials.uid, credentials.gid};
    // This thread only takes connections in: each is checked and served on a thread of its
    // own, and there are only so many of them.
    std::optional<std::string> full;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      if (running >= kMaxConnections) {
        full = fmt::format("已有 {} 个连接，拒绝 pid {} uid {}", running, peer.pid, peer.uid);
      } else if (checking[peer.uid] >= kMaxChecksPerUser) {
        full = fmt::format("uid {} 已有 {} 个连接在检查中，拒绝 pid {}", peer.uid,
                           checking[peer.uid], peer.pid);
      } else {
        ++running;
        ++checking[peer.uid];
      }
    }
    if (full) {
      refuse(*full);
      continue;
    }
    try {
      std::thread([this, fd = std::move(client), peer]() mutable {
        admit_and_serve(std::move(fd), peer);
      }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(mutex);
        if (--checking[peer.uid] == 0) checking.erase(peer.uid);
      }
      finish_connection();
      refuse(fmt::format("无法为 pid {} 的连接创建线程", peer.pid));
      if (handlers.on_thread_failure) handlers.on_thread_failure();
    }
  }
}

void Listener::State::stop_accepting() {
  std::lock_guard lock(accept_mutex);
  if (accept_stopped.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(accept_wake.get(), &one, sizeof one);
  if (acceptor.joinable()) {
    if (acceptor.get_id() == std::this_thread::get_id()) {
      acceptor.detach();  // a handler run by the accept loop itself; the loop ends after it
      return;
    }
    acceptor.join();
  }
  listen_fd.reset();
}

Listener::Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Listener::~Listener() { shutdown(); }

base::Result<std::unique_ptr<Listener>> Listener::create(std::string_view service) {
  if (!valid_service_name(service)) {
    return base::fail(base::Error::invalid_input(fmt::format("bad service name {}", service)));
  }
  auto state = std::make_shared<State>();
  state->path = socket_path(service);
  state->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->accept_wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake.valid() || !state->accept_wake.valid()) {
    return base::fail(base::Error::from_errno(errno, "eventfd"));
  }

  if (const char* handed = std::getenv(std::string(kListenFdVariable).c_str()); handed != nullptr) {
    const std::string text = handed;
    ::unsetenv(std::string(kListenFdVariable).c_str());
    const int fd = handed_listening_socket(text, state->path);
    if (fd < 0) {
      return base::fail(base::Error::make(
          base::ErrorKind::kUnavailable,
          fmt::format("descriptor {} from launchd is not the listening socket of {}", text,
                      state->path.string())));
    }
    // Keep the socket on a close-on-exec descriptor of its own; a standard stream that
    // carried it goes back to the null device.
    state->listen_fd = base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!state->listen_fd.valid()) return base::fail(base::Error::from_errno(errno, "dup"));
    if (fd <= 2) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
      }
    } else {
      ::close(fd);
    }
    return std::unique_ptr<Listener>(new Listener(std::move(state)));
  }

  const fs::path dir = state->path.parent_path();
  TRY_VOID(base::create_dir_with_mode(dir, 0755));
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) {
    return base::fail(base::Error::from_errno(errno, "chown " + dir.string()));
  }
  // The socket is bound under a name of its own and moved into place only once it listens
  // with its final mode: a client that finds the service's path can connect at once, instead
  // of being refused in the moment between bind and listen.
  const fs::path staged = fs::path(state->path.string() + "." + std::to_string(::getpid()));
  const sockaddr_un address = TRY(base::net::unix_address(staged));
  ::unlink(staged.c_str());
  auto listening = base::net::listen_unix(address, 0666, 128);
  if (!listening) {
    ::unlink(staged.c_str());
    return base::fail(listening.error());
  }
  if (::rename(staged.c_str(), state->path.c_str()) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    return base::fail(base::Error::from_errno(error, "rename " + staged.string()));
  }
  state->listen_fd = std::move(*listening);
  state->owns_path = true;
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

void Listener::set_send_time(std::chrono::milliseconds send_time) {
  m_state->send_time = send_time;
}

base::Result<void, std::int32_t> Listener::set_peer_requirement(std::string_view requirement) {
  auto parsed = codesign::parse_requirement(requirement);
  if (!parsed) return base::fail(parsed.error());
  m_state->requirement = *parsed;
  return {};
}

void Listener::resume(ServerHandlers handlers) {
  std::lock_guard lock(m_state->accept_mutex);
  if (m_state->accept_stopped) return;
  m_state->handlers = std::move(handlers);
  State* state = m_state.get();
  try {
    m_state->acceptor = std::thread([state] { state->accept_loop(); });
  } catch (const std::system_error&) {
    if (m_state->handlers.on_thread_failure) m_state->handlers.on_thread_failure();
  }
}

void Listener::stop_accepting() {
  if (m_state) m_state->stop_accepting();
}

void Listener::shutdown() {
  if (!m_state) return;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->closing) return;
    m_state->closing = true;
    for (const auto& connection : m_state->connections) connection->cancel();
  }
  const std::uint64_t one = 1;
  (void)!::write(m_state->wake.get(), &one, sizeof one);
  m_state->stop_accepting();
  std::unique_lock lock(m_state->mutex);
  m_state->idle.wait(lock, [&] { return m_state->running == 0; });
  lock.unlock();
  if (m_state->owns_path) ::unlink(m_state->path.c_str());
}

const fs::path& Listener::path() const { return m_state->path; }

}  // namespace platform::xpc
