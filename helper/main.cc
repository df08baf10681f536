// zorv-cli-helper: the privileged helper daemon. Started as root by launchd on the
// application's first request; takes no arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/runtime.h"
#include "base/sandbox.h"
#include "helper/identity_install.h"
#include "helper/run.h"
#include "helper/system_dns.h"

int main() {
  zorv_cli_helper::tun_identity::install();
  // Every system path is mapped into the sandbox root; without a usable one the helper would
  // reach this machine's real tools and folders as root.
  if (auto checked = base::sandbox::check_root(); !checked) {
    std::fprintf(stderr, "zorv-cli-helper: %s\n", checked.error().message.c_str());
    return 1;
  }
  std::shared_ptr<base::Clock> clock = base::real_clock();
  std::shared_ptr<base::Clock> watch_clock = clock;
#ifdef ZORV_TEST_TIME_SCALE_ALLOWED
  // Test builds only, and only inside a sandbox (checked above): tests of the real program
  // pass a time scale so that the idle watchdog's 10 minutes and the lease-loss grace's 20 s
  // end; every other wait keeps real time, and the constants stay unchanged.
  if (const char* scale = std::getenv("ZORV_TEST_TIME_SCALE"); scale != nullptr) {
    const double factor = std::strtod(scale, nullptr);
    if (factor >= 1.0 && factor <= 10000.0) {
      watch_clock = zorv_tun::helper::macos::scaled_clock(factor);
    }
  }
#endif
  zorv_tun::helper::macos::run({zorv_tun::helper::macos::system_dns(), clock, watch_clock});
}
