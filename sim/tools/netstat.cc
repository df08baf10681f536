// Simulator of "/usr/sbin/netstat" for the routing table ("netstat -rn -f inet"), over the
// routes of "net.json" (see sim/net_state.h), in the real tool's columns. Knobs: the common
// ones, keyed by "-rn".
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/net_state.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "netstat";

int main_netstat(const std::vector<std::string>& args) {
  record_call(kTool, args);
  bool routes = false;
  for (const std::string& arg : args) {
    if (arg.starts_with("-") && arg.find('r') != std::string::npos) routes = true;
  }
  if (!routes) {
    std::cerr << "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n";
    return 1;
  }
  if (auto knobbed = apply_common_knobs(kTool, "-rn")) return *knobbed;
  auto state = read_state(kNetState);
  if (!state) {
    std::cerr << "netstat: " << state.error().message << "\n";
    return 1;
  }
  std::cout << "Routing tables\n\nInternet:\n"
            << "Destination        Gateway            Flags               Netif Expire\n";
  if (state->is_object() && state->contains("routes")) {
    for (const auto& route : (*state)["routes"]) {
      std::string line = fmt::format("{:<18} {:<18} {:<19} {:>5}", route.value("destination", ""),
                                     route.value("gateway", ""), route.value("flags", ""),
                                     route.value("netif", ""));
      const std::string expire = route.value("expire", "");
      if (!expire.empty()) line += fmt::format(" {:>6}", expire);
      std::cout << line << "\n";
    }
  }
  return 0;
}

const ToolRegistration kRegistration{std::string(kTool), main_netstat};

}  // namespace
}  // namespace zorv_sim
