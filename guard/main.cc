// zorv-cli-proxy-guard: puts the system proxy back when the application ended without doing
// so. Started by launchd as a per-user agent; takes no arguments.
#include <cstdio>

#include "base/sandbox.h"
#include "guard/run.h"

int main() {
  if (auto root = base::sandbox::check_root(); !root) {
    std::fprintf(stderr, "zorv-cli-proxy-guard: %s\n", root.error().message.c_str());
    return 1;
  }
  return zorv_cli_proxy_guard::run::run();
}
