// The start-up re-check of profiles stored while the proxy core could not check them (kernel
// check "unavailable", nodes present): each is checked again by the core, and one
// "profiles-changed" (payload null) announces those that now pass. Blocks; run as a task.
#pragma once

#include "app/shell/shell.h"

namespace zorv_cli_lib::commands {

void recheck_unchecked_profiles(shell::Shell& app);

}  // namespace zorv_cli_lib::commands
