// The running executable's path, as the kernel reports it (for opening files beside it)
// and in its literal system form (for texts and records). Any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace zorv_cli_lib::proxy {

base::Result<std::filesystem::path> current_exe();

}  // namespace zorv_cli_lib::proxy
