// Test helpers over the simulated Mac's DNS state (the scutil simulator's dynamic store) for
// the tests of the takeover and the restore. Tests only.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace zorv_tun::helper::testing {

inline constexpr const char* kWifi = "5E1D2F6A-3B4C-4D5E-8F90-A1B2C3D4E5F6";

std::string dns_key(const std::string& service);
// Replaces the dictionary under `key` (null removes it).
void put_store(const std::string& key, const base::json& dict);
// Sets a service's DNS servers (and search domains, when given); an empty list removes the
// service's DNS entry.
void set_service_dns(const std::string& service, const std::vector<std::string>& servers,
                     const std::vector<std::string>& domains = {});
std::vector<std::string> service_servers(const std::string& service);
std::vector<std::string> service_domains(const std::string& service);
// Removes or restores the simulated default route.
void set_default_route(bool present);

}  // namespace zorv_tun::helper::testing
