// The simulated Mac's dynamic store as configd keeps it, in "scutil.json": {"store": {key:
// dictionary}}. Shared by the "scutil" simulator, which reads and writes it, and the
// "dscacheutil" simulator, which resolves through the DNS it describes.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace zorv_sim {

inline constexpr std::string_view kScutilTool = "scutil";
inline constexpr std::string_view kGlobalIPv4Key = "State:/Network/Global/IPv4";
inline constexpr std::string_view kGlobalDnsKey = "State:/Network/Global/DNS";

// The store's dictionary under `key`, or null.
const base::json* store_entry(const base::json& store, std::string_view key);

// The global DNS: the store's own entry, else derived from the primary service's DNS entry
// (its servers and search domains), as configd does.
std::optional<base::json> global_dns(const base::json& store);

// The servers that resolver #1 shows now, from the whole scutil state: the global DNS's
// servers, unless the "resolver1" knob freezes them or the "resolver_delay_ms" knob still
// holds the servers from before the last change.
base::json resolver1_servers(const base::json& state);

}  // namespace zorv_sim
