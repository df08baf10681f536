// The helper program from process start to serving requests, and every way it ends: root
// check, the DNS exit hook, the trust root, the crash-loop guard, the Supervisor with its
// sweep, the staging and prewarm threads, the signal watch and the idle watchdog.
#pragma once

#include <memory>

#include "base/runtime.h"
#include "helper/supervisor.h"

namespace zorv_tun::helper::macos {

struct RunOptions {
  std::shared_ptr<DnsOps> dns;
  std::shared_ptr<base::Clock> clock;
  // The clock of the idle watchdog and the lease-loss grace; `clock` when unset.
  std::shared_ptr<base::Clock> watch_clock;
};

// Never returns: serves until one of the helper's exits.
[[noreturn]] void run(const RunOptions& options);

// A clock whose waits pass `scale` times faster than real time, for tests of the real helper
// program that must see its 10-minute and 20-second waits end; the constants stay unchanged.
std::shared_ptr<base::Clock> scaled_clock(double scale);

}  // namespace zorv_tun::helper::macos
