// Stands in for the settings and application-information commands until their module takes
// this file's place.
#include "app/commands/commands.h"
#include "app/commands/pending.h"

namespace zorv_cli_lib::settings {

AppResult<base::ordered_json> settings_get(shell::Shell&, AppState&) {
  return base::fail(commands::pending("settings_get"));
}
AppResult<void> settings_set_autostart(shell::Shell&, bool) {
  return base::fail(commands::pending("settings_set_autostart"));
}
AppResult<void> settings_set_auto_connect(AppState&, bool) {
  return base::fail(commands::pending("settings_set_auto_connect"));
}
AppResult<void> settings_open_login_items() {
  return base::fail(commands::pending("settings_open_login_items"));
}
base::ordered_json app_info() {
  return base::ordered_json{{"name", "zorv-cli"}, {"version", "1.0.7"}};
}

}  // namespace zorv_cli_lib::settings
