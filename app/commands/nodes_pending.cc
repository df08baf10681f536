// Stands in for the node delay tests until their module takes this file's place.
#include "app/commands/commands.h"
#include "app/commands/pending.h"

namespace zorv_cli_lib::commands {

AppResult<std::vector<speed::NodeDelay>> nodes_test(AppState&, const std::string&) {
  return base::fail(pending("nodes_test"));
}

}  // namespace zorv_cli_lib::commands
