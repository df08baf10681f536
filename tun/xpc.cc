#include "tun/xpc.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/codesign.h"
#include "tun/identity.h"

namespace zorv_tun::xpc {
namespace {

using platform::xpc::ClientConnection;
using platform::xpc::ErrorKind;
using platform::xpc::TransportError;

constexpr std::string_view kTarget = "zorv_tun::xpc";
constexpr std::string_view kCallLog = "xpc call method={} service={}";

XpcError from_transport(const TransportError& error) {
  switch (error.kind) {
    case ErrorKind::kInterrupted:
      return XpcError::interrupted(error.description);
    case ErrorKind::kTimedOut:
      return XpcError::timeout();
    case ErrorKind::kMalformed:
      return XpcError::protocol(error.description);
    case ErrorKind::kPeerRefused:
      return XpcError::peer(error.description);
    case ErrorKind::kInvalid:
      break;
  }
  return XpcError::connection(error.description);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

StatusReply read_status(const Dictionary& d) {
  StatusReply status;
  status.running = get_bool(d, "running");
  if (status.running) {
    const std::int64_t pid = get_i64(d, "pid");
    if (pid > 0) status.pid = static_cast<std::uint32_t>(pid);
    status.clash_addr = non_empty(get_string(d, "clash_addr"));
    status.clash_secret = non_empty(get_string(d, "clash_secret"));
    status.since = non_empty(get_string(d, "since"));
  }
  status.dns_applied = get_bool(d, "dns_applied");
  status.dns_reason = non_empty(get_string(d, "dns_reason"));
  status.helper_build = non_empty(get_string(d, "helper_build"));
  status.helper_version = non_empty(get_string(d, "helper_version"));
  return status;
}

StartedReply read_started(const Dictionary& d) {
  StartedReply started;
  // The pid is the int64 cut to its low 32 bits, as the helper writes a 32-bit pid.
  started.pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(get_i64(d, "pid")));
  started.clash_addr = get_string(d, "clash_addr").value_or("");
  started.clash_secret = get_string(d, "clash_secret").value_or("");
  started.since = get_string(d, "since").value_or("");
  started.dns_applied = get_bool(d, "dns_applied");
  started.dns_reason = non_empty(get_string(d, "dns_reason"));
  return started;
}

XpcResult<ClientConnection> connect(std::string_view service,
                                    const platform::xpc::ServerPolicy& policy,
                                    ClientConnection::Deadline deadline) {
  if (!platform::xpc::valid_service_name(service)) {
    return base::fail(XpcError::connection(std::string(kCannotConnect)));
  }
  auto connection = ClientConnection::connect(service, policy, deadline);
  if (!connection) return base::fail(from_transport(connection.error()));
  return std::move(*connection);
}

Dictionary request_for(std::string_view method, std::optional<std::string> config) {
  Dictionary request;
  request.set_string("method", std::string(method));
  if (config) request.set_data("config", std::move(*config));
  return request;
}

}  // namespace

std::string XpcError::describe() const {
  switch (kind) {
    case Kind::kConnection:
      return fmt::format("connection: {}", text);
    case Kind::kRemote:
      return fmt::format("remote {}: {}", code, message);
    case Kind::kProtocol:
      return fmt::format("protocol: {}", text);
    case Kind::kInterrupted:
      return fmt::format("interrupted: {}", text);
    case Kind::kTimeout:
      return "timeout";
    case Kind::kPeer:
      return fmt::format("peer: {}", text);
  }
  return "unknown";
}

platform::xpc::ServerPolicy helper_policy() {
  return platform::xpc::ServerPolicy{.require_root = true,
                                     .requirement = platform::codesign::requirement_text(
                                         identity::helper_binary_name(), identity::team_id())};
}

XpcResult<std::pair<Reply, PeerIdentity>> call_with_timeout_peer(
    std::string_view service, std::string_view method, std::optional<std::string> config,
    std::chrono::milliseconds timeout) {
  return call_with_timeout_peer(service, method, std::move(config), timeout, helper_policy());
}

XpcResult<std::pair<Reply, PeerIdentity>> call_with_timeout_peer(
    std::string_view service, std::string_view method, std::optional<std::string> config,
    std::chrono::milliseconds timeout, const platform::xpc::ServerPolicy& policy) {
  base::log::write(method == "status" ? base::log::Level::kTrace : base::log::Level::kDebug,
                   kTarget, fmt::format(kCallLog, method, service));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto connection = TRY(connect(service, policy, deadline));
  auto reply = connection.send_with_reply(request_for(method, std::move(config)), deadline);
  PeerIdentity peer{connection.peer().pid, connection.server_code_hash()};
  // The connection ends here; a reply that comes later is never read.
  connection.cancel();
  auto parsed = TRY(parse_reply(method, reply));
  return std::pair<Reply, PeerIdentity>(std::move(parsed), std::move(peer));
}

XpcResult<Lease> open_lease(std::string_view service, std::chrono::milliseconds timeout) {
  return open_lease(service, timeout, helper_policy());
}

XpcResult<Lease> open_lease(std::string_view service, std::chrono::milliseconds timeout,
                            const platform::xpc::ServerPolicy& policy) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto connection = TRY(connect(service, policy, deadline));
  auto reply = connection.send_with_reply(request_for("lease", std::nullopt), deadline);
  auto parsed = parse_reply("lease", reply);
  if (!parsed) {
    connection.cancel();
    return base::fail(parsed.error());
  }
  if (!std::holds_alternative<LeaseGranted>(*parsed)) {
    connection.cancel();
    return base::fail(XpcError::protocol(std::string(kUnexpectedLease)));
  }
  return Lease(std::move(connection));
}

XpcResult<Reply> parse_reply(std::string_view method,
                             const base::Result<Dictionary, TransportError>& reply) {
  if (!reply) return base::fail(from_transport(reply.error()));
  const Dictionary& d = *reply;
  if (!get_bool(d, "ok")) {
    return base::fail(XpcError::remote(get_string(d, "code").value_or("unknown"),
                                       get_string(d, "message").value_or("")));
  }
  if (method == "stop") return Reply(Stopped{});
  if (method == "start") return Reply(read_started(d));
  if (method == "lease") return Reply(LeaseGranted{});
  if (method == "status") return Reply(read_status(d));
  if (method == "restart") return Reply(Restarted{});
  if (method == "flush_dns" || method == "restore_dns") return Reply(Acknowledged{});
  return base::fail(XpcError::protocol(fmt::format("{}{}", kUnknownMethod, method)));
}

std::optional<std::string> get_string(const Dictionary& dictionary, std::string_view key) {
  auto text = dictionary.get_string(key);
  if (!text) return std::nullopt;
  return base::lossy_utf8(*text);
}

std::int64_t get_i64(const Dictionary& dictionary, std::string_view key) {
  return dictionary.get_int64(key).value_or(0);
}

bool get_bool(const Dictionary& dictionary, std::string_view key) {
  return dictionary.get_bool(key).value_or(false);
}

std::optional<std::string> dict_get_data(const Dictionary& dictionary, std::string_view key) {
  return dictionary.get_data(key);
}

void dict_set_bool(Dictionary& dictionary, std::string_view key, bool value) {
  dictionary.set_bool(cstring(key), value);
}

void dict_set_int64(Dictionary& dictionary, std::string_view key, std::int64_t value) {
  dictionary.set_int64(cstring(key), value);
}

void dict_set_string(Dictionary& dictionary, std::string_view key, std::string_view value) {
  dictionary.set_string(cstring(key), cstring(value));
}

std::string cstring(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(text);
}

std::string describe(const base::Result<Dictionary, TransportError>& object) {
  if (!object) return object.error().description;
  return object->describe();
}

base::Result<void, std::string> set_peer_code_signing_requirement(platform::xpc::Listener& listener,
                                                                  std::string_view requirement) {
  if (requirement.find('\0') != std::string_view::npos) {
    return base::fail(std::string("requirement 含空字节"));
  }
  auto set = listener.set_peer_requirement(requirement);
  if (!set) return base::fail(fmt::format("设置对端签名要求失败：{}", set.error()));
  return {};
}

}  // namespace zorv_tun::xpc
