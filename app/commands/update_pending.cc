// Stands in for the self-update commands until the update manager takes this file's place.
#include "app/commands/commands.h"
#include "app/commands/pending.h"

namespace zorv_cli_lib::update {

AppResult<base::ordered_json> app_update_status(shell::Shell&) {
  return base::fail(commands::pending("app_update_status"));
}
AppResult<base::ordered_json> app_update_check(shell::Shell&, bool) {
  return base::fail(commands::pending("app_update_check"));
}
base::Result<void, std::string> app_update_install(shell::Shell&) {
  return base::fail(std::string("UPDATE_NOT_READY"));
}

}  // namespace zorv_cli_lib::update
