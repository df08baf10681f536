// Stands in for the connect-mode and traffic-scope commands until their module takes this
// file's place.
#include "app/commands/commands.h"
#include "app/commands/pending.h"

namespace zorv_cli_lib::commands {

AppResult<ConnectionSnapshot> profile_set_traffic_scope(shell::Shell&, AppState&,
                                                        const std::string&, models::TrafficScope) {
  return base::fail(pending("profile_set_traffic_scope"));
}
AppResult<ConnectionSnapshot> profile_set_connect_mode(shell::Shell&, AppState&, const std::string&,
                                                       models::ConnectMode) {
  return base::fail(pending("profile_set_connect_mode"));
}

}  // namespace zorv_cli_lib::commands
