// The tunnel client's error vocabulary, the controller endpoint of a running core, and the
// `TunBackend` operations that the session holds (the XPC implementation talks to the
// privileged helper). Plain values here are safe to copy between threads; backend
// operations block and are called from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "tun/privilege.h"
#include "tun/xpc.h"

namespace zorv_tun::backend {

// The order is the code's number (0 to 16).
enum class TunErrorCode {
  kBadRequest,
  kConfigTooLarge,
  kConfigInvalid,
  kConfigForbidden,
  kRuleSetMissing,
  kRuntimeMissing,
  kTunStartFailed,
  kInternal,
  kTunDenied,
  kHelperMissing,
  kHelperInstallFailed,
  kHelperUnavailable,
  kTimeout,
  kPeerUnverified,
  kTransportError,
  kUnsupportedPlatform,
  kCancelled,
};

// The wire name: "bad_request", "config_too_large", ... "cancelled".
std::string_view wire_name(TunErrorCode code);

// Only the eight codes the helper's gate and supervisor send; anything else gives nothing.
std::optional<TunErrorCode> from_wire(std::string_view text);

struct TunError {
  // The user text (Chinese); also the display text.
  std::string message;
  // Diagnostics: an object of text keys in the order they were added, or a string; absent
  // when there are none.
  std::optional<base::ordered_json> details;
  TunErrorCode code = TunErrorCode::kInternal;

  static TunError make(TunErrorCode code, std::string message) {
    return TunError{std::move(message), std::nullopt, code};
  }
  TunError with_detail(base::ordered_json value) && {
    details = std::move(value);
    return std::move(*this);
  }
  // "tun_denied", "helper_missing", "tun_start_failed" and "helper_install_failed" keep
  // their code, any other code is `internal`; the detail becomes a JSON string.
  static TunError from_privilege(const privilege::PrivilegeError& error);
  // The "wire_code" detail: the code of the helper's own error reply, when there was one.
  std::optional<std::string> wire_code() const;
};

// The controller of a running proxy core: "127.0.0.1:<port>" and its bearer secret.
struct ClashApi {
  std::string address;
  std::string secret;

  friend bool operator==(const ClashApi&, const ClashApi&) = default;
};

// The helper's DNS takeover state.
struct DnsHijack {
  bool applied = false;
  std::optional<std::string> reason;
  friend bool operator==(const DnsHijack&, const DnsHijack&) = default;
};

// The helper's answer to a start.
struct StartReply {
  std::uint32_t pid = 0;
  ClashApi api;
  std::string since;  // RFC 3339
  bool dns_applied = false;
  std::optional<std::string> dns_reason;
};

// The helper's status.
struct TunSnapshot {
  bool running = false;
  std::optional<std::uint32_t> pid;
  // Only when running and both address and secret are known.
  std::optional<ClashApi> api;
  std::optional<std::string> since;
  bool dns_applied = false;
  std::optional<std::string> dns_reason;
  std::optional<std::string> helper_build;
  std::optional<std::string> helper_version;
  // The helper process that answered, and the code hash of its executable read through the
  // connection while it was held.
  std::optional<std::uint32_t> helper_pid;
  std::optional<std::string> helper_code_hash;
};

template <typename T>
using TunResult = base::Result<T, TunError>;

// The tunnel operations the session and the helper updater share; every one blocks its
// caller (call them from the blocking pool). The operations past `ensure_available` refuse
// with `unsupported_platform` unless an implementation speaks to a helper.
class TunBackend {
 public:
  virtual ~TunBackend() = default;
  // The registration's status; never fails.
  virtual TunResult<privilege::HelperStatus> availability();
  // Makes sure the helper daemon is registered and reachable (repairing the registration
  // when it reads enabled but the helper does not answer).
  virtual TunResult<privilege::HelperStatus> ensure_available() = 0;
  virtual TunResult<StartReply> start(const std::string& config);
  virtual TunResult<void> stop();
  virtual TunResult<void> stop_with_deadline(std::chrono::milliseconds timeout);
  virtual TunResult<void> flush_dns();
  virtual TunResult<void> restore_dns();
  virtual TunResult<TunSnapshot> status();
  virtual TunResult<void> restart();
  virtual TunResult<xpc::Lease> acquire_lease();
};

}  // namespace zorv_tun::backend
