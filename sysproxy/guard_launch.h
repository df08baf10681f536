// Makes sure the proxy guard's per-user launch agent is registered and freshly running:
// checks the guard and its agent definition in the bundle, moves an older per-user install
// out of the way, registers the agent and kick-starts it. Called by `ProxyController::enable`
// on the blocking pool; blocks for the tool runs and short waits.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::proxy::guard_launch {

inline constexpr std::string_view kGuardProgram = "zorv-cli-proxy-guard";
inline constexpr std::string_view kLabel = "com.zorv.cli.proxyguard";
inline constexpr std::string_view kPlistName = "com.zorv.cli.proxyguard.plist";

// Nothing, or a Chinese text saying why the guard is not running. Its short waits for
// launchd run on `clock`.
base::Result<void, std::string> ensure_running(base::Clock& clock);

// The error used while the user has not yet allowed the agent.
std::string_view approval_pending();

}  // namespace zorv_cli_lib::proxy::guard_launch
