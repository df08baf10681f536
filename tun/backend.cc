#include "tun/backend.h"

#include <array>

namespace zorv_tun::backend {
namespace {

constexpr std::array<std::string_view, 17> kWireNames = {
    "bad_request",       "config_too_large",      "config_invalid", "config_forbidden",
    "rule_set_missing",  "runtime_missing",       "tun_start_failed", "internal",
    "tun_denied",        "helper_missing",        "helper_install_failed",
    "helper_unavailable", "timeout",              "peer_unverified", "transport_error",
    "unsupported_platform", "cancelled",
};

}  // namespace

std::string_view wire_name(TunErrorCode code) {
  return kWireNames[static_cast<std::size_t>(code)];
}

std::optional<TunErrorCode> from_wire(std::string_view text) {
  for (std::size_t i = 0; i <= static_cast<std::size_t>(TunErrorCode::kInternal); ++i) {
    if (kWireNames[i] == text) return static_cast<TunErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace zorv_tun::backend
