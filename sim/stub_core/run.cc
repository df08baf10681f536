#include <cstdio>

#include "sim/stub_core/stub_core.h"

namespace zorv_stub_core {

int run_main(const std::vector<std::string>& /*args*/) {
  std::fprintf(stderr, "stub core: run is not available yet\n");
  return 2;
}

}  // namespace zorv_stub_core
