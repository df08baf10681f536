// The simulated Mac's interfaces and IPv4 routes, shared by the "ifconfig", "netstat" and
// "route" simulators and by the stub core, which registers its tunnel interface here. The
// state file is "net.json":
//   {"interfaces": [{"name", "header": "flags=… mtu …", "lines": ["inet …", …],
//                    "device": host device (optional), "owner_pid": pid (optional)}],
//    "routes": [{"destination", "gateway", "flags", "netif", "expire"}]}
// "device" names the Linux device that a socket bound to the simulated interface uses.
// Every function takes the state lock for its own duration; callable from any process.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace zorv_sim {

inline constexpr std::string_view kNetState = "net";

// The interfaces and routes of a fresh sandbox: lo0, en0 (Wi-Fi, with the default route),
// en1, the system's own utun0 to utun3 without IPv4 addresses, and the usual noise.
base::json initial_net_state();

// Adds a tunnel interface "utunN" (the first free N) with `address` as its point-to-point
// IPv4 address, mapped to the host device `device`, and its host route. Returns the name.
base::Result<std::string> register_tun_interface(const std::string& address,
                                                 const std::string& device, pid_t owner);
// Removes the interface and every route through it.
base::Result<void> remove_tun_interface(const std::string& name);

}  // namespace zorv_sim
