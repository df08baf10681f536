/*
 * Reads the mapped size from procfs and sets the address-space limit 1 MiB above it.
 */
#include "base/testing/no_threads.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace base::testing {

bool leave_no_room_for_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmSize:")) continue;
    // The figure is in KiB: 10000 becomes 10240000 bytes, and the cap 11288576.
    const rlim_t mapped = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    const rlim_t cap = mapped + (rlim_t{1} << 20);
    const rlimit limit{cap, cap};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  }
  return false;
}

}  // namespace base::testing
