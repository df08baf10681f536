// Stand-in for XPC Mach-service connections between the application and the privileged
// helper. A service is a Unix stream socket "/var/run/zorv-xpc/<service>.sock" (inside the
// sandbox) in a root-owned folder. Messages are typed dictionaries (string, data, bool, int64)
// in length-prefixed frames, so that an absent key and a key of the wrong type stay apart.
//
// Per connection: the server checks the client against its code-signing requirement (the
// client's executable, found from the kernel's peer credentials) before it reads anything and
// closes a refused connection. As for a hardened program, the client must also not be traced
// and must map executable code only from its own executable, the application bundle holding
// the server's executable and the system's root-owned library folders. Every message is then
// checked again: its writer (SCM_CREDENTIALS of each read) must be the admitted process, still
// running the executable it was admitted with, untraced and without foreign code; a message
// that fails ends the connection. An admitted connection first receives the server's own
// credentials (SCM_CREDENTIALS, so that they name the helper even when launchd holds the
// listening socket), and the client checks those (root, and the server's executable against
// the client's requirement) before it sends anything. The client's errors follow XPC:
// "invalid" when the connection could not be made or was closed before the server accepted
// it, "interrupted" when it closed while a reply was pending. One call is one connection; a
// reply that comes after the caller stopped waiting is never read.
//
// Thread-safety: a `Dictionary` is a plain value. A `ClientConnection` is used by one thread
// at a time. A `Listener` only accepts on its own thread; it checks and serves each connection
// on a thread of that connection (checks end at a deadline), at most `kMaxConnections` at
// once. `ServerConnection` may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/fs.h"
#include "base/result.h"

namespace platform::xpc {

// The largest frame either side accepts. A start request carries the tunnel configuration,
// which the helper refuses by size above 512 KiB; any configuration the application can make
// must arrive so that the refusal is the helper's and not the transport's. A frame's memory
// grows only as its bytes arrive, and only an admitted peer's frames are read.
inline constexpr std::size_t kMaxFrame = std::size_t{256} * 1024 * 1024;

// The most connections a listener serves at once, admitted or still being checked; it closes
// any further one at once.
inline constexpr std::size_t kMaxConnections = 64;

// The longest a listener waits by default to hand a message to a peer. A client reads each
// reply as soon as it has sent its request, so a send waits only when the peer has left a
// socket's worth of replies unread; such a peer is dropped.
inline constexpr std::chrono::milliseconds kSendTime = std::chrono::seconds(5);

// The descriptions XPC gives its two connection errors.
inline constexpr std::string_view kInvalidDescription = "Connection invalid";
inline constexpr std::string_view kInterruptedDescription = "Connection interrupted";

// A data value (bytes), kept apart from a string value.
struct Data {
  std::string bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

using Value = std::variant<std::string, Data, bool, std::int64_t>;

class Dictionary {
 public:
  void set_string(std::string_view key, std::string value);
  void set_data(std::string_view key, std::string bytes);
  void set_bool(std::string_view key, bool value);
  void set_int64(std::string_view key, std::int64_t value);

  // The value under `key`, or null.
  const Value* find(std::string_view key) const;
  // Typed reads: nothing when the key is absent or holds another type.
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<std::string> get_data(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<std::int64_t> get_int64(std::string_view key) const;

  bool empty() const { return m_values.empty(); }
  std::size_t size() const { return m_values.size(); }
  const std::map<std::string, Value, std::less<>>& values() const { return m_values; }
  // A short text for logs and error texts ("<dictionary: 3 keys>").
  std::string describe() const;

  friend bool operator==(const Dictionary&, const Dictionary&) = default;

 private:
  std::map<std::string, Value, std::less<>> m_values;
};

// The frame body of a dictionary, and back (kInvalidData on any malformed body).
std::string encode(const Dictionary& dictionary);
base::Result<Dictionary> decode(std::string_view body);

// Process credentials of a peer, as the kernel reports them.
struct PeerInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The socket of a service on this machine; the folder that holds it.
std::filesystem::path socket_path(std::string_view service);
std::filesystem::path socket_dir();
// Whether `service` can name a socket (not empty, no "/", no NUL, not "." or "..").
bool valid_service_name(std::string_view service);

// ---- Client side ----

enum class ErrorKind {
  kInvalid,      // not connected, or closed before the server accepted the connection
  kInterrupted,  // closed while a reply was pending
  kTimedOut,     // no reply before the deadline
  kMalformed,    // the server sent something that is not a frame of a dictionary
  kPeerRefused,  // the server failed the client's check of its identity
};

struct TransportError {
  ErrorKind kind = ErrorKind::kInvalid;
  std::string description;
};

// What the client requires of the server before it sends anything.
struct ServerPolicy {
  // The server's effective user must be root.
  bool require_root = true;
  // The server's executable must satisfy this code-signing requirement text (the one form of
  // codesign.h); nothing admits any executable.
  std::optional<std::string> requirement;
};

class ClientConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects, waits for the server to accept (its credentials) and checks the server against
  // the policy, all before the deadline.
  static base::Result<ClientConnection, TransportError> connect(std::string_view service,
                                                                const ServerPolicy& policy,
                                                                Deadline deadline);

  // Sends one request and waits for its reply, both until the deadline: a server that stops
  // reading or answering gives kTimedOut then.
  base::Result<Dictionary, TransportError> send_with_reply(const Dictionary& request,
                                                           Deadline deadline);

  // The server's credentials (from the server itself, checked by the kernel).
  const PeerInfo& peer() const { return m_peer; }
  // The code hash of the server's executable, read while the connection was held (so it is
  // the answering process's and not a later owner's of the same pid); set when the policy had
  // a requirement.
  const std::optional<std::string>& server_code_hash() const { return m_code_hash; }
  // Closes the connection; the server sees the peer go away.
  void cancel();

 private:
  ClientConnection(base::UniqueFd fd, PeerInfo peer, std::optional<std::string> code_hash)
      : m_fd(std::move(fd)), m_peer(peer), m_code_hash(std::move(code_hash)) {}

  base::UniqueFd m_fd;
  PeerInfo m_peer;
  std::optional<std::string> m_code_hash;
};

// ---- Server side ----

// One admitted client connection. Its identity is the object's address.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The client's credentials from the kernel.
  virtual const PeerInfo& peer() const = 0;
  // Sends a reply; fails when the client has gone. A client that does not take the reply
  // within a few seconds (it left a socket's worth of replies unread) is dropped: the send
  // fails and the connection ends.
  virtual base::Result<void> send(const Dictionary& reply) = 0;
  // Closes the connection; the handler then receives its end.
  virtual void cancel() = 0;
};

struct ServerHandlers {
  // A request; runs on the connection's own thread, which reads the next request only after
  // the handler returns.
  std::function<void(const std::shared_ptr<ServerConnection>& connection, Dictionary request)>
      on_message;
  // The connection ended (the client closed it, sent something unreadable, or it was
  // cancelled); called once per admitted connection, last.
  std::function<void(const std::shared_ptr<ServerConnection>& connection)> on_end;
  // A connection refused by the peer checks or the connection bounds, with the reason;
  // nothing was read from it. Also a message refused by the peer checks (its connection then
  // ends); it never reaches `on_message`.
  std::function<void(std::string_view reason)> on_refused;
  // No thread could be created for the listener or for a new connection (which was then
  // closed). The process decides whether to go on.
  std::function<void()> on_thread_failure;
};

class Listener {
 public:
  // The listening socket of `service`. A process that launchd started gets it handed over
  // (the descriptor named by ZORV_XPC_LISTEN_FD, standard input for the launchd stand-in);
  // when that descriptor is not a listening socket bound at the service's path, creation
  // fails: binding a socket of its own there would take the path from launchd, and the
  // connection that made launchd start the process would never be accepted. A process not
  // started by launchd binds a new socket at the service's path in a root-owned folder,
  // replacing a stale socket file.
  static base::Result<std::unique_ptr<Listener>> create(std::string_view service);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Every connection must come from an executable satisfying this requirement; the status
  // is kErrSecCSReqInvalid for an unreadable text. Without a requirement every peer is
  // admitted. Set it before `resume`.
  base::Result<void, std::int32_t> set_peer_requirement(std::string_view requirement);
  // How long a send may wait on a peer that does not read before the peer is dropped;
  // `kSendTime` unless set. Set it before `resume`.
  void set_send_time(std::chrono::milliseconds send_time);
  // Starts accepting on a thread of its own.
  void resume(ServerHandlers handlers);
  // Accepts no further connection and closes this process's listening socket; open
  // connections go on. A process about to exit calls it first, so that a client that connects
  // meanwhile waits in launchd's socket for the next instance instead of being taken in and
  // dropped. Safe from any thread, a connection's handler included, and more than once.
  void stop_accepting();
  // Stops accepting, closes every connection and waits for their threads.
  void shutdown();

  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
};

// The environment variable through which launchd hands a listening socket to a job.
inline constexpr std::string_view kListenFdVariable = "ZORV_XPC_LISTEN_FD";

}  // namespace platform::xpc
