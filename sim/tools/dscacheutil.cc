// Simulator of "/usr/bin/dscacheutil": "-flushcache" (silent, exit 0) and
// "-q host -a name HOST", which answers the way the real tool does through the system's DNS:
// with "name:" and "ip_address:" lines when resolver #1 of the simulated Mac (scutil state)
// has a server that answers, and with nothing at all (exit 0) when none does. Knobs: the
// common ones, keyed by "-flushcache" or "-q"; "unreachable": [servers] that never answer;
// "hosts": {name: address} for the answers (others get 17.253.144.10).
#include <iostream>
#include <string>
#include <vector>

#include "sim/dns_store.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "dscacheutil";

int usage() {
  std::cerr << "Usage: dscacheutil -h\n"
               "       dscacheutil -q category [-a key value]\n"
               "       dscacheutil -cachedump [-buckets] [-entries [category]]\n"
               "       dscacheutil -configuration\n"
               "       dscacheutil -flushcache\n"
               "       dscacheutil -statistics\n";
  return 1;
}

// The servers resolver #1 uses, as "scutil --dns" shows them.
std::vector<std::string> resolver_servers() {
  std::vector<std::string> servers;
  auto state = read_state(kScutilTool);
  if (!state || !state->is_object()) return servers;
  for (const auto& server : resolver1_servers(*state)) {
    if (server.is_string()) servers.push_back(server.get<std::string>());
  }
  return servers;
}

int query_host(const std::string& host) {
  const base::json knobs = read_knobs(kTool);
  const base::json unreachable = knobs.value("unreachable", base::json::array());
  bool answers = false;
  for (const std::string& server : resolver_servers()) {
    bool dead = false;
    for (const auto& entry : unreachable) dead |= entry == server;
    answers |= !dead;
  }
  if (!answers) return 0;
  std::string address = "17.253.144.10";
  if (auto hosts = knobs.find("hosts"); hosts != knobs.end() && hosts->contains(host)) {
    address = (*hosts)[host].get<std::string>();
  }
  std::cout << "name: " << host << "\nip_address: " << address << "\n\n";
  return 0;
}

int main_dscacheutil(const std::vector<std::string>& args) {
  record_call(kTool, args);
  if (args.size() == 1 && args[0] == "-flushcache") {
    if (auto knobbed = apply_common_knobs(kTool, "-flushcache")) return *knobbed;
    return 0;
  }
  if (args.size() == 5 && args[0] == "-q" && args[1] == "host" && args[2] == "-a" &&
      args[3] == "name") {
    if (auto knobbed = apply_common_knobs(kTool, "-q")) return *knobbed;
    return query_host(args[4]);
  }
  return usage();
}

const ToolRegistration kRegistration{std::string(kTool), main_dscacheutil};

}  // namespace
}  // namespace zorv_sim
