// zorv-cli: the desktop application. "--headless" runs it without a window, speaking JSON
// lines on standard input and output (see app/shell/headless/headless_shell.h); otherwise it
// runs the windowed shell when this build has one.
#include <sys/prctl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/headless/headless_shell.h"
#include "app/shell/run.h"
#include "app/shell/window_shell.h"
#include "base/runtime.h"
#include "base/sandbox.h"

int main(int argc, char** argv) {
  // As a hardened program: no other process of the user may attach to this one, read its
  // memory or its /proc entries, and so speak to the privileged helper in its name.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (auto root = base::sandbox::check_root(); !root) {
    std::fprintf(stderr, "zorv-cli: %s\n", root.error().message.c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  bool headless = false;
  for (const auto& arg : args) headless = headless || arg == "--headless";

  // The run time outlives the shell's event loop and is drained while the shell still
  // exists: tasks in flight hold the shell.
  auto runtime = std::make_unique<base::Runtime>();
  std::unique_ptr<zorv_cli_lib::shell::Shell> shell;
  if (headless) {
    shell = std::make_unique<zorv_cli_lib::headless::HeadlessShell>(*runtime, args);
  } else {
    shell = zorv_cli_lib::shell::make_window_shell(*runtime, args);
    if (!shell) {
      std::fprintf(stderr,
                   "zorv-cli: failed to build app: 这个版本没有窗口界面，请用 --headless\n");
      return 1;
    }
  }
  int code = zorv_cli_lib::run_app(*shell);
  runtime.reset();
  return code;
}
