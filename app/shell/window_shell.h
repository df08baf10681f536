// The windowed shell (a window with the web front end, a tray icon and native dialogs).
// Defined by exactly one file: no_window_shell.cc in a build without a desktop stack, or the
// desktop shell's own file, which takes its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace zorv_cli_lib::shell {

// The shell for an ordinary launch; nullptr when this build has none.
std::unique_ptr<Shell> make_window_shell(base::Runtime& runtime, std::vector<std::string> args);

}  // namespace zorv_cli_lib::shell
