// `HelperStatus`: the registration status of a service-management job (the helper daemon or
// a per-user agent), with the texts the system shows and logs. Plain values; any thread.
#pragma once

#include <string_view>

namespace zorv_tun::privilege {

enum class HelperStatus { kNotRegistered, kRequiresApproval, kEnabled, kNotFound, kUnsupported };

// "not_registered", "requires_approval", "enabled", "not_found", "unsupported".
constexpr std::string_view status_name(HelperStatus status) {
  switch (status) {
    case HelperStatus::kNotRegistered:
      return "not_registered";
    case HelperStatus::kRequiresApproval:
      return "requires_approval";
    case HelperStatus::kEnabled:
      return "enabled";
    case HelperStatus::kNotFound:
      return "not_found";
    case HelperStatus::kUnsupported:
      return "unsupported";
  }
  return "unsupported";
}

}  // namespace zorv_tun::privilege
