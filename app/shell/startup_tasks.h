// The background work that the set-up step starts and that other modules provide: the
// start-up tasks (profile re-check, recovery with adoption and automatic connect), the login
// item, and the self-update manager. None of these blocks the caller: tasks go to the shell's
// run time.
#pragma once

#include "app/shell/shell.h"

namespace zorv_cli_lib::run {
// Set-up step 11: re-checks the profiles whose core check is "unavailable".
void spawn_recheck_task(shell::Shell& shell);
// Set-up step 15: system-proxy recovery, stale core clean-up, tunnel adoption, automatic
// connect.
void spawn_startup_connect_task(shell::Shell& shell);
// The body of that task, on the calling thread.
void startup_connect_task(shell::Shell& shell);
}  // namespace zorv_cli_lib::run

namespace zorv_cli_lib::autostart {
// Set-up step 4: brings the login item in line; only logs.
void repair(shell::Shell& shell);
// Whether this launch came from the login item ("--autostart", or ZORV_CLI_AUTOSTART=1).
bool launched_at_login();
}  // namespace zorv_cli_lib::autostart

namespace zorv_cli_lib::update {
// Set-up step 18: builds the update manager, registers it as managed state and starts the
// start-up check.
void install_manager(shell::Shell& shell);
}  // namespace zorv_cli_lib::update
