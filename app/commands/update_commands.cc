// The update commands over the update manager that start-up registers with the shell.
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/dispatcher.h"
#include "app/shell/update.h"

namespace zorv_cli_lib::update {

namespace {

// Kept apart from the AppError form below because app_update_install reports its failures as a
// bare string.
std::string state_missing(std::string_view command) {
  return fmt::format(dispatch::kStateMissingText, command);
}

AppError state_missing_error(std::string_view command) {
  return AppError::make("INTERNAL", state_missing(command));
}

}  // namespace

// Without a registered manager the answer is an error that names the command.
AppResult<base::ordered_json> app_update_status(shell::Shell& app) {
  auto manager = app.try_state<UpdateManager>();
  if (!manager) return base::fail(state_missing_error("app_update_status"));
  // Not a recursion: the argument is the UpdateManager, which selects the overload whose result
  // has to_json().
  return app_update_status(*manager).to_json();
}

AppResult<base::ordered_json> app_update_check(shell::Shell& app, bool manual) {
  auto manager = app.try_state<UpdateManager>();
  if (!manager) return base::fail(state_missing_error("app_update_check"));
  return app_update_check(*manager, manual).to_json();
}

base::Result<void, std::string> app_update_install(shell::Shell& app) {
  auto manager = app.try_state<UpdateManager>();
  if (!manager) return base::fail(state_missing("app_update_install"));
  // The manager's result is passed on unchanged, its error text included, since both sides use the
  // same string error type.
  return app_update_install(*manager);
}

}  // namespace zorv_cli_lib::update
