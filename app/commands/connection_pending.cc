// Stands in for the connection commands until their module takes this file's place.
#include "app/commands/commands.h"
#include "app/commands/pending.h"

namespace zorv_cli_lib::commands {

// Each command body here ignores its arguments and fails with the error pending() makes from its
// name, without touching the store or the manager. The signatures equal those in connection.cc, so
// a program can link only one of the two.
AppResult<ConnectionSnapshot> connect(shell::Shell&, AppState&, const std::string&) {
  return base::fail(pending("connect"));
}
AppResult<ConnectionSnapshot> disconnect(shell::Shell&, AppState&) {
  return base::fail(pending("disconnect"));
}
AppResult<ConnectionSnapshot> connection_status(AppState&) {
  return base::fail(pending("connection_status"));
}
AppResult<ConnectionSnapshot> switch_node(shell::Shell&, AppState&, const std::string&,
                                          const std::string&) {
  return base::fail(pending("switch_node"));
}
AppResult<ConnectionSnapshot> connect_active(AppState&) {
  return base::fail(pending("connect_active"));
}
AppResult<ConnectionSnapshot> connect_profile(AppState&, const std::string&) {
  return base::fail(pending("connect_profile"));
}
// The return type carries no error, so callers see the same answer as without an active profile.
std::optional<connection::ActiveProfile> active_profile_raw(AppState&) { return std::nullopt; }

}  // namespace zorv_cli_lib::commands
