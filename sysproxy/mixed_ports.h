// The local ports the application's system-proxy core takes its mixed port from. The system
// proxy is pointed only at these, so a setting on one of them without a lease is a leftover
// of an earlier run. Constants only.
#pragma once

#include <cstdint>

namespace zorv_cli_lib::proxy {

// An inclusive range of ports.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  constexpr bool contains(std::uint16_t port) const { return port >= first && port <= last; }
};

inline constexpr PortRange kMixedPorts{17890, 17899};

}  // namespace zorv_cli_lib::proxy
