// Sockets that leave through one network interface: the helper's DNS forwarder sends its
// upstream queries through the tunnel's utun interface. On macOS this is the socket option
// IP_BOUND_IF with the index `if_nametoindex` gives; on this build the simulated utun
// interfaces exist only in the ifconfig simulator's state, which maps each to a host device,
// and the option is Linux's IP_UNICAST_IF on that device. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace platform::net {

// The interface's index, or nothing when there is no such interface.
std::optional<unsigned> interface_index(std::string_view name);

// Makes an IPv4 socket send through the interface with this index.
base::Result<void> bind_to_interface(int fd, unsigned index);

}  // namespace platform::net
