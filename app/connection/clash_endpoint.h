// `ClashApi`: where a running proxy core's controller listens and its bearer secret, in
// either connection mode. One type for both modes: the tunnel session reports it from the
// helper's reply, the system-proxy core from its own start. A plain value.
#pragma once

#include "tun/backend.h"

namespace zorv_cli_lib::connection {

using ClashApi = zorv_tun::backend::ClashApi;

}  // namespace zorv_cli_lib::connection
