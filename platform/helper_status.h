// `HelperStatus`: the registration status of a service-management job (the helper daemon or
// a per-user agent), with the texts the system shows and logs. Plain values; any thread.
#pragma once

#include <string_view>

namespace zorv_tun::privilege {

enum class HelperStatus { not_registered, requires_approval, enabled, not_found, unsupported };

// "not_registered", "requires_approval", "enabled", "not_found", "unsupported".
constexpr std::string_view status_name(HelperStatus status) {
  switch (status) {
    case HelperStatus::not_registered:
      return "not_registered";
    case HelperStatus::requires_approval:
      return "requires_approval";
    case HelperStatus::enabled:
      return "enabled";
    case HelperStatus::not_found:
      return "not_found";
    case HelperStatus::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

}  // namespace zorv_tun::privilege
