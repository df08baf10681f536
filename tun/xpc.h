// The XPC wire protocol between the application and the privileged helper, and the
// application's client of it: one connection per request, a typed dictionary with a reply,
// and one connection held open as the presence lease. Before anything is sent, the client
// requires the server to be root and to pass the helper's code-signing requirement (the
// identity's helper name and team): a "start" carries the proxy configuration and replies
// carry the controller secret. Also the small dictionary helpers that the helper's server
// side shares. Calls block their thread for at most their time-out; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "platform/xpc.h"

namespace zorv_tun::xpc {

using Dictionary = platform::xpc::Dictionary;

// Parsed replies, one kind per method.
struct StatusReply {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> clash_addr;
  std::optional<std::string> clash_secret;
  std::optional<std::string> since;
  bool dns_applied = false;
  std::optional<std::string> dns_reason;
  std::optional<std::string> helper_build;
  std::optional<std::string> helper_version;
  friend bool operator==(const StatusReply&, const StatusReply&) = default;
};
struct StartedReply {
  std::uint32_t pid = 0;
  std::string clash_addr;
  std::string clash_secret;
  std::string since;
  bool dns_applied = false;
  std::optional<std::string> dns_reason;
  friend bool operator==(const StartedReply&, const StartedReply&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Restarted {
  friend bool operator==(const Restarted&, const Restarted&) = default;
};
struct LeaseGranted {
  friend bool operator==(const LeaseGranted&, const LeaseGranted&) = default;
};
struct Acknowledged {
  friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
};

using Reply =
    std::variant<StatusReply, StartedReply, Stopped, Restarted, LeaseGranted, Acknowledged>;

// Client errors, kinds in this order. `peer` is this stand-in's refusal of a server that is
// not the root, signed helper.
struct XpcError {
  enum class Kind { kConnection, kRemote, kProtocol, kInterrupted, kTimeout, kPeer };
  Kind kind = Kind::kConnection;
  std::string text;     // connection, protocol, interrupted, peer
  std::string code;     // remote
  std::string message;  // remote

  static XpcError connection(std::string text) { return {Kind::kConnection, std::move(text)}; }
  static XpcError remote(std::string code, std::string message) {
    return {Kind::kRemote, {}, std::move(code), std::move(message)};
  }
  static XpcError protocol(std::string text) { return {Kind::kProtocol, std::move(text)}; }
  static XpcError interrupted(std::string text) { return {Kind::kInterrupted, std::move(text)}; }
  static XpcError timeout() { return {Kind::kTimeout}; }
  static XpcError peer(std::string text) { return {Kind::kPeer, std::move(text)}; }
  // For logs: "connection: …", "remote bad_request: …", "timeout", ...
  std::string describe() const;
};

template <typename T>
using XpcResult = base::Result<T, XpcError>;

// Texts of the client's own errors.
inline constexpr std::string_view kCannotConnect = "无法创建到特权助手的连接";
inline constexpr std::string_view kChannelClosed = "回复通道提前断开";
inline constexpr std::string_view kEmptyReply = "助手返回了空回复";
inline constexpr std::string_view kUnknownMethod = "未知方法 ";
inline constexpr std::string_view kUnexpectedLease = "助手回了意料之外的租约应答";

// An open connection whose "lease" request was granted. Releasing it closes the connection,
// which ends the lease at the helper. Move-only.
class Lease {
 public:
  explicit Lease(platform::xpc::ClientConnection connection)
      : m_connection(std::move(connection)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  ~Lease() = default;
  // The helper that granted the lease.
  const platform::xpc::PeerInfo& peer() const { return m_connection.peer(); }

 private:
  platform::xpc::ClientConnection m_connection;
};

// The helper that answered a call: its process id and, when the call checked its signature,
// its code hash, both read while the connection was held.
struct PeerIdentity {
  pid_t pid = 0;
  std::optional<std::string> code_hash;
};

// What the client requires of the helper: root, and the helper's requirement from the
// installed identity.
platform::xpc::ServerPolicy helper_policy();

// One request; on success the parsed reply and the helper that answered.
XpcResult<std::pair<Reply, PeerIdentity>> call_with_timeout_peer(std::string_view service,
                                                                 std::string_view method,
                                                                 std::optional<std::string> config,
                                                                 std::chrono::milliseconds timeout);
// The same against a server held to `policy` (the reading rules' tests run their scripted
// helper inside the test process).
XpcResult<std::pair<Reply, PeerIdentity>> call_with_timeout_peer(
    std::string_view service, std::string_view method, std::optional<std::string> config,
    std::chrono::milliseconds timeout, const platform::xpc::ServerPolicy& policy);

XpcResult<Lease> open_lease(std::string_view service, std::chrono::milliseconds timeout);
XpcResult<Lease> open_lease(std::string_view service, std::chrono::milliseconds timeout,
                            const platform::xpc::ServerPolicy& policy);

// The reading rules of a reply (a dictionary, or the transport's error).
XpcResult<Reply> parse_reply(std::string_view method,
                             const base::Result<Dictionary, platform::xpc::TransportError>& reply);

// Dictionary helpers shared with the helper. Reads: a string key that is absent or not a
// string is absent; an absent or ill-typed int64 is 0; strings are UTF-8 with invalid
// sequences replaced.
std::optional<std::string> get_string(const Dictionary& dictionary, std::string_view key);
std::int64_t get_i64(const Dictionary& dictionary, std::string_view key);
bool get_bool(const Dictionary& dictionary, std::string_view key);
std::optional<std::string> dict_get_data(const Dictionary& dictionary, std::string_view key);
void dict_set_bool(Dictionary& dictionary, std::string_view key, bool value);
void dict_set_int64(Dictionary& dictionary, std::string_view key, std::int64_t value);
void dict_set_string(Dictionary& dictionary, std::string_view key, std::string_view value);
// The text as a C string would carry it: a text with a NUL byte becomes the empty text.
std::string cstring(std::string_view text);
// The description of a transport error or a dictionary.
std::string describe(const base::Result<Dictionary, platform::xpc::TransportError>& object);
// Sets the peer requirement of a listener: "requirement 含空字节" for a text with a NUL
// byte, "设置对端签名要求失败：{status}" when the system refuses it.
base::Result<void, std::string> set_peer_code_signing_requirement(platform::xpc::Listener& listener,
                                                                  std::string_view requirement);

}  // namespace zorv_tun::xpc
