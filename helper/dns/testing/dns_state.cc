/*
 * Seeds and reads the simulated system state that the DNS tests work on: service DNS entries in
 * the "scutil" store and the default route in the "net" state. The setters go through an update
 * callback and report a failure to the running test without stopping it. The readers return plain
 * lists.
 */
#include "helper/dns/testing/dns_state.h"

#include <gtest/gtest.h>

#include "sim/sim.h"

namespace zorv_tun::helper::testing {

namespace {

// Missing state, a missing entry and a missing array all give an empty list, so a caller cannot
// tell them apart.
std::vector<std::string> array_of(const std::string& service, const char* name) {
  auto state = zorv_sim::read_state("scutil");
  std::vector<std::string> out;
  if (!state) return out;
  const base::json& store = (*state)["store"];
  auto entry = store.find(dns_key(service));
  if (entry == store.end() || !entry->contains(name)) return out;
  for (const auto& item : (*entry)[name]) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

std::string dns_key(const std::string& service) {
  return "State:/Network/Service/" + service + "/DNS";
}

// A null `dict` erases the key instead of storing null.
void put_store(const std::string& key, const base::json& dict) {
  auto updated = zorv_sim::update_state("scutil", [&](base::json& state) {
    if (dict.is_null()) {
      state["store"].erase(key);
    } else {
      state["store"][key] = dict;
    }
  });
  if (!updated) ADD_FAILURE() << updated.error().message;
}

// Replaces the whole entry: passing servers without domains also drops earlier domains. With both
// empty the entry is removed, not left as an empty dictionary.
void set_service_dns(const std::string& service, const std::vector<std::string>& servers,
                     const std::vector<std::string>& domains) {
  if (servers.empty() && domains.empty()) {
    put_store(dns_key(service), base::json());
    return;
  }
  base::json dict = base::json::object();
  if (!servers.empty()) dict["ServerAddresses"] = servers;
  if (!domains.empty()) dict["SearchDomains"] = domains;
  put_store(dns_key(service), dict);
}

std::vector<std::string> service_servers(const std::string& service) {
  return array_of(service, "ServerAddresses");
}

std::vector<std::string> service_domains(const std::string& service) {
  return array_of(service, "SearchDomains");
}

// Existing default routes are filtered out first, so calling this twice with true still leaves
// one, placed last.
void set_default_route(bool present) {
  auto updated = zorv_sim::update_state("net", [&](base::json& state) {
    base::json kept = base::json::array();
    for (const auto& route : state["routes"]) {
      if (route["destination"] != "default") kept.push_back(route);
    }
    if (present) {
      kept.push_back({{"destination", "default"},
                      {"gateway", "192.168.1.1"},
                      {"flags", "UGScg"},
                      {"netif", "en0"},
                      {"expire", ""}});
    }
    state["routes"] = kept;
  });
  if (!updated) ADD_FAILURE() << updated.error().message;
}

}  // namespace zorv_tun::helper::testing
