// The Supervisor's DNS operations over the helper's DNS library (helper/dns): the takeover,
// the restores and the forwarder of this machine. Stateless; the library keeps its own.
#pragma once

#include <memory>

#include "helper/supervisor.h"

namespace zorv_tun::helper::macos {

std::shared_ptr<DnsOps> system_dns();

}  // namespace zorv_tun::helper::macos
