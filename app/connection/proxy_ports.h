// Picks the local TCP ports of the system-proxy core: the mixed port, the first free one of
// a range, and the controller port, drawn at random from a wide range. "Free" means a
// listener could be bound to 127.0.0.1 on it just now; nothing is reserved. Plain functions
// without shared state, callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sysproxy/mixed_ports.h"

namespace zorv_cli_lib::proxy_ports {

using PortRange = proxy::PortRange;

// The controller's range, inclusive, and the mixed range it must never hand out. The mixed
// range is also where the system-proxy core's mixed port comes from unless the manager is
// given another one.
inline constexpr std::uint16_t kClashFirst = 15000;
inline constexpr std::uint16_t kClashLast = 25000;
inline constexpr PortRange kMixedRange = proxy::kMixedPorts;

// A free controller port: a secure random start in 15000..25000, then upwards with
// wrap-around, skipping 17890..17899. Nothing when every candidate is taken.
std::optional<std::uint16_t> clash_port();

// The walk behind `clash_port` from a given start offset (0..10000) over a given test of
// freeness; `clash_port` is this with a random offset and `port_is_free`.
std::optional<std::uint16_t> clash_port_walk(std::uint32_t offset,
                                             const std::function<bool(std::uint16_t)>& is_free);

// The first free port of first..last (inclusive); nothing for an empty range or none free.
std::optional<std::uint16_t> free_port_in(std::uint16_t first, std::uint16_t last);

// True when a TCP listener can be bound to 127.0.0.1:port at this moment.
bool port_is_free(std::uint16_t port);

}  // namespace zorv_cli_lib::proxy_ports
