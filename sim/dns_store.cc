/*
 * Works out which DNS servers the simulated Mac shows, from JSON state and the knobs a test sets.
 * resolver1_servers() lets the knobs override first, then asks global_dns(), which looks entries
 * up through store_entry().
 */
#include "sim/dns_store.h"

#include <chrono>
#include <string>

#include "sim/sim.h"

namespace zorv_sim {

const base::json* store_entry(const base::json& store, std::string_view key) {
  if (!store.is_object()) return nullptr;
  auto it = store.find(std::string(key));
  return it != store.end() && it->is_object() ? &*it : nullptr;
}

std::optional<base::json> global_dns(const base::json& store) {
  if (const base::json* own = store_entry(store, kGlobalDnsKey)) return *own;
  const base::json* ipv4 = store_entry(store, kGlobalIPv4Key);
  const std::string service = ipv4 != nullptr ? ipv4->value("PrimaryService", "") : "";
  // A missing IPv4 entry and one without a primary service both end here as "no DNS".
  if (service.empty()) return std::nullopt;
  const base::json* dns = store_entry(store, "State:/Network/Service/" + service + "/DNS");
  if (dns == nullptr) return std::nullopt;
  base::json derived = base::json::object();
  for (const char* key : {"SearchDomains", "ServerAddresses"}) {
    // Absent keys are skipped, so the result may be an empty object, which is still not nullopt.
    if (dns->contains(key)) derived[key] = (*dns)[key];
  }
  return derived;
}

base::json resolver1_servers(const base::json& state) {
  const base::json knobs = read_knobs(kScutilTool);
  if (auto frozen = knobs.find("resolver1"); frozen != knobs.end() && frozen->is_array()) {
    return *frozen;
  }
  if (auto delay = knobs.find("resolver_delay_ms");
      delay != knobs.end() && delay->is_number() && state.contains("resolver_previous")) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // With a change at 10000 and a delay of 500, time 10400 still shows the previous servers and
    // 10500 the new ones.
    if (now - state.value("resolver_changed_at_ms", std::int64_t{0}) < delay->get<std::int64_t>()) {
      return state["resolver_previous"];
    }
  }
  const base::json empty = base::json::object();
  auto dns = global_dns(state.is_object() && state.contains("store") ? state["store"] : empty);
  if (!dns || !dns->contains("ServerAddresses") || !(*dns)["ServerAddresses"].is_array()) {
    return base::json::array();
  }
  return (*dns)["ServerAddresses"];
}

}  // namespace zorv_sim
