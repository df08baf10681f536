// The refusal of a command whose module is not part of this build yet.
#pragma once

#include <string_view>

#include "app/common/error.h"

namespace zorv_cli_lib::commands {

inline constexpr std::string_view kPendingText = "这个命令在当前版本里还不能用：{}";

AppError pending(std::string_view command);

}  // namespace zorv_cli_lib::commands
