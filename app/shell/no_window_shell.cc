// A build without the desktop shell: only "--headless" runs.
#include "app/shell/window_shell.h"

namespace zorv_cli_lib::shell {

std::unique_ptr<Shell> make_window_shell(base::Runtime&, std::vector<std::string>) {
  return nullptr;
}

}  // namespace zorv_cli_lib::shell
