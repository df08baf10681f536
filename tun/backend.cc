/*
 * Translates tunnel errors between their numeric codes, their wire names and the privilege layer's
 * text codes, and supplies backend operations that refuse. One name table, indexed by the code,
 * serves both directions of the translation. A backend overrides the operations it can carry out;
 * those it leaves alone fail with the unsupported-platform error, except the availability query,
 * which succeeds and reports an unsupported status.
 */
#include "tun/backend.h"

#include <array>

namespace zorv_tun::backend {
namespace {

// Indexed by the numeric value of TunErrorCode, so the entries must stay in the enum's order:
// kTimeout is 12 and entry 12 is "timeout".
constexpr std::array<std::string_view, 17> kWireNames = {
    "bad_request",      "config_too_large", "config_invalid",        "config_forbidden",
    "rule_set_missing", "runtime_missing",  "tun_start_failed",      "internal",
    "tun_denied",       "helper_missing",   "helper_install_failed", "helper_unavailable",
    "timeout",          "peer_unverified",  "transport_error",       "unsupported_platform",
    "cancelled",
};

}  // namespace

TunError TunError::from_privilege(const privilege::PrivilegeError& error) {
  TunErrorCode code = TunErrorCode::kInternal;
  if (error.code == "tun_denied") code = TunErrorCode::kTunDenied;
  if (error.code == "helper_missing") code = TunErrorCode::kHelperMissing;
  if (error.code == "tun_start_failed") code = TunErrorCode::kTunStartFailed;
  if (error.code == "helper_install_failed") code = TunErrorCode::kHelperInstallFailed;
  TunError out{error.message, std::nullopt, code};
  if (error.detail) out.details = base::ordered_json(*error.detail);
  return out;
}

std::optional<std::string> TunError::wire_code() const {
  // The details may also be a plain string, as from_privilege makes them; that counts as having no
  // wire code.
  if (!details || !details->is_object()) return std::nullopt;
  auto it = details->find("wire_code");
  if (it == details->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

constexpr std::string_view kNotSupported = "这个版本不支持 TUN 助手的这个操作";

TunError not_supported() {
  return TunError::make(TunErrorCode::kUnsupportedPlatform, std::string(kNotSupported));
}

}  // namespace

TunResult<privilege::HelperStatus> TunBackend::availability() {
  return privilege::HelperStatus::kUnsupported;
}
TunResult<StartReply> TunBackend::start(const std::string&) { return base::fail(not_supported()); }
TunResult<void> TunBackend::stop() { return base::fail(not_supported()); }
TunResult<void> TunBackend::stop_with_deadline(std::chrono::milliseconds) {
  return base::fail(not_supported());
}
TunResult<void> TunBackend::flush_dns() { return base::fail(not_supported()); }
TunResult<void> TunBackend::restore_dns() { return base::fail(not_supported()); }
TunResult<TunSnapshot> TunBackend::status() { return base::fail(not_supported()); }
TunResult<void> TunBackend::restart() { return base::fail(not_supported()); }
TunResult<xpc::Lease> TunBackend::acquire_lease() { return base::fail(not_supported()); }

std::string_view wire_name(TunErrorCode code) { return kWireNames[static_cast<std::size_t>(code)]; }

std::optional<TunErrorCode> from_wire(std::string_view text) {
  // The scan ends at kInternal, which is 7, so the client's own codes are not taken from the wire:
  // "tun_denied" sits at 8 and gives nothing.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(TunErrorCode::kInternal); ++i) {
    if (kWireNames[i] == text) return static_cast<TunErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace zorv_tun::backend
