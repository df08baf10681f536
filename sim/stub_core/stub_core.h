// zorv-stub-core: the stand-in for the outside proxy core. It answers the two command lines
// the system uses, "check -c PATH" and "run -c PATH", and never contacts anything outside
// loopback.
#pragma once

#include <string>
#include <vector>

namespace zorv_stub_core {

// "check -c PATH": refuses what a real core would plainly refuse; exit 0 when accepted.
int check_main(const std::vector<std::string>& args);
// "run -c PATH": serves the controller API and the mixed inbound until killed.
int run_main(const std::vector<std::string>& args);

}  // namespace zorv_stub_core
