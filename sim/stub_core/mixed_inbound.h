// The stub core's mixed inbound: one listening socket on loopback that takes HTTP CONNECT
// and SOCKS5 (no authentication, CONNECT only) and relays each connection to a loopback
// destination, counting the relayed bytes into the run state. Destinations outside loopback
// are refused, so nothing beyond this machine is ever contacted. Each client connection gets
// a thread of its own; the listener lives until the process ends.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "sim/stub_core/run_state.h"

namespace zorv_stub_core {

// Binds host:port (a loopback address) and starts accepting in a background thread.
base::Result<void> start_mixed_inbound(const std::string& host, std::uint16_t port,
                                       RunState& state);

}  // namespace zorv_stub_core
