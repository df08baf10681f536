// Launch at login: the login-item agent "com.zorv.cli.autostart.plist" registered through the
// service-management interface, the migration away from the launch-agent file that older
// versions wrote into "~/Library/LaunchAgents", and whether this launch came from the login
// item. Keeps no state: every call asks the system afresh. Everything but
// `launched_at_login` blocks (service management, "launchctl"); call it off the main thread,
// except `repair` at set-up.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::autostart {

inline constexpr std::string_view kTarget = "zorv_cli_lib::autostart";
inline constexpr std::string_view kAgentPlist = "com.zorv.cli.autostart.plist";
inline constexpr std::string_view kAutostartVariable = "ZORV_CLI_AUTOSTART";
inline constexpr std::string_view kAutostartArgument = "--autostart";

// On: the agent is enabled and loaded, or waits for the user's approval, or the legacy file
// exists.
bool is_enabled(std::string_view bundle_id);
// Registers (on) or unregisters (off) the agent; the error is a text to show. The short
// waits for launchd run on `clock`, as in `repair`.
base::Result<void, std::string> set_enabled(std::string_view bundle_id, bool enabled,
                                            base::Clock& clock);
// At start: moves a legacy login item to the agent; only logs.
void repair(std::string_view bundle_id, base::Clock& clock);
// ZORV_CLI_AUTOSTART is exactly "1", or an argument after the program name is "--autostart".
bool launched_at_login(std::span<const std::string> argv);

// $HOME/Library/LaunchAgents/<bundle id>.plist; nothing without HOME.
std::optional<std::filesystem::path> legacy_plist_path(std::string_view bundle_id);
// Deletes the legacy file when it exists; only logs.
void remove_legacy_plist(std::string_view bundle_id);

}  // namespace zorv_cli_lib::autostart
