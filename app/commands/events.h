// The nine events the back end pushes to the front end, by name. Payloads are the JSON forms
// of the records named beside each.
#pragma once

#include <string_view>

namespace zorv_cli_lib::events {

inline constexpr std::string_view kConnectionChanged = "connection-changed";  // ConnectionSnapshot
inline constexpr std::string_view kTrafficChanged = "traffic-changed";        // Traffic
inline constexpr std::string_view kProfilesChanged = "profiles-changed";  // {"active_id"} or null
inline constexpr std::string_view kSyncChanged = "sync-changed";          // Profile
inline constexpr std::string_view kActionError = "action-error";          // AppError
inline constexpr std::string_view kAppUpdateProgress = "app-update-progress";
inline constexpr std::string_view kAppUpdateReady = "app-update-ready";
inline constexpr std::string_view kAppUpdateFailed = "app-update-failed";
inline constexpr std::string_view kAppUpdateRestartRequired = "app-update-restart-required";

}  // namespace zorv_cli_lib::events
