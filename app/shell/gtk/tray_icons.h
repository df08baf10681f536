// The three tray images, drawn at start: a filled rounded square with its symbol cut out
// (transparent), 32 × 32 pixels, 8-bit RGBA PNG. Index 0 lightning bolt (idle, connecting,
// disconnecting), 1 check mark (connected), 2 exclamation mark (failed). Any thread.
#pragma once

#include <string>

#include "app/shell/shell.h"
#include "base/result.h"

namespace zorv_cli_lib::gtk_shell {

inline constexpr int kTrayIconSize = 32;

// The PNG bytes of one image.
base::Result<std::string> tray_icon_png(shell::TrayIconKind kind);

}  // namespace zorv_cli_lib::gtk_shell
