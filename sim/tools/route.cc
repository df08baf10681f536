// Simulator of "/sbin/route" for route look-ups ("route -n get default" and "route -n get
// DEST"), over the routes of "net.json" (see sim/net_state.h). Without a matching route it
// fails as the real tool does: "route: writing to routing socket: not in table", exit 1.
// Knobs: the common ones, keyed by "get".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/net_state.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "route";

int usage() {
  std::cerr << "usage: route [-dnqtv] command [[modifiers] args]\n";
  return 64;
}

int main_route(const std::vector<std::string>& args) {
  record_call(kTool, args);
  std::vector<std::string> rest;
  for (const std::string& arg : args) {
    if (arg != "-n") rest.push_back(arg);
  }
  if (rest.size() != 2 || rest[0] != "get") return usage();
  if (auto knobbed = apply_common_knobs(kTool, "get")) return *knobbed;
  auto state = read_state(kNetState);
  if (!state) {
    std::cerr << "route: " << state.error().message << "\n";
    return 1;
  }
  const base::json* found = nullptr;
  if (state->is_object() && state->contains("routes")) {
    for (const auto& route : (*state)["routes"]) {
      if (route.value("destination", "") == rest[1]) {
        found = &route;
        break;
      }
    }
  }
  if (found == nullptr) {
    std::cerr << "route: writing to routing socket: not in table\n";
    return 1;
  }
  const std::string destination = found->value("destination", "");
  const bool is_default = destination == "default";
  std::cout << "   route to: " << destination << "\n"
            << "destination: " << destination << "\n";
  if (is_default) std::cout << "       mask: default\n";
  std::cout << "    gateway: " << found->value("gateway", "") << "\n"
            << "  interface: " << found->value("netif", "") << "\n"
            << "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
            << " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            << "       0         0         0         0         0         0      1500         0\n";
  return 0;
}

const ToolRegistration kRegistration{std::string(kTool), main_route};

}  // namespace
}  // namespace zorv_sim
