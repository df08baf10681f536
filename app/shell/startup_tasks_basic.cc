// Minimal start-up work: no profile re-check, no recovery or automatic connect, no login
// item and no self-update. The modules that bring each of these define the same functions
// and take this file's place.
#include "app/shell/startup_tasks.h"

namespace zorv_cli_lib::run {
void spawn_recheck_task(shell::Shell&) {}
void spawn_startup_connect_task(shell::Shell&) {}
}  // namespace zorv_cli_lib::run

namespace zorv_cli_lib::autostart {
void repair(shell::Shell&) {}
bool launched_at_login() { return false; }
}  // namespace zorv_cli_lib::autostart

namespace zorv_cli_lib::update {
void install_manager(shell::Shell&) {}
}  // namespace zorv_cli_lib::update
