// The tunnel client's error vocabulary, the controller endpoint of a running core, and the
// `TunBackend` operations that the session holds (the XPC implementation talks to the
// privileged helper). Plain values here are safe to copy between threads; backend
// operations block and are called from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "tun/privilege.h"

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
  // Diagnostics: an object of text keys, or a string; absent when there are none.
  std::optional<base::json> details;
  TunErrorCode code = TunErrorCode::kInternal;

  static TunError make(TunErrorCode code, std::string message) {
    return TunError{std::move(message), std::nullopt, code};
  }
  TunError with_detail(base::json value) && {
    details = std::move(value);
    return std::move(*this);
  }
};

// The controller of a running proxy core: "127.0.0.1:<port>" and its bearer secret.
struct ClashApi {
  std::string address;
  std::string secret;

  friend bool operator==(const ClashApi&, const ClashApi&) = default;
};

template <typename T>
using TunResult = base::Result<T, TunError>;

// The tunnel operations the session and the helper updater share. Only what the
// application's other layers call is declared here.
class TunBackend {
 public:
  virtual ~TunBackend() = default;
  // Makes sure the helper daemon is registered and reachable (repairing the registration
  // when it reads enabled but the helper does not answer).
  virtual TunResult<privilege::HelperStatus> ensure_available() = 0;
};

}  // namespace zorv_tun::backend
