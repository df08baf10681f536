/*
 * Builds an INTERNAL error whose message is kPendingText naming the refused command.
 */
#include "app/commands/pending.h"

#include <fmt/format.h>

namespace zorv_cli_lib::commands {

AppError pending(std::string_view command) {
  return AppError::make("INTERNAL", fmt::format(kPendingText, command));
}

}  // namespace zorv_cli_lib::commands
