// The application's tunnel client: the tunnel session over the helper's XPC backend and the
// daemon registration, and the helper updater over the same backend; and the installer of the
// product identity record with this build's values.
#include "app/shell/tunnel_parts.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tun/helper_update.h"
#include "tun/identity.h"
#include "tun/privilege.h"
#include "tun/session_xpc.h"
#include "zorv/build_identity.h"

namespace zorv_cli_lib {

TunnelParts make_tunnel_parts(const std::filesystem::path&, base::Runtime&) {
  auto session = zorv_tun::session::XpcTunSession::create(zorv_tun::privilege::select());
  auto updater = std::make_shared<zorv_tun::helper_update::HelperUpdater>(session->backend());
  return TunnelParts{session, updater, [updater] {
                       zorv_tun::helper_update::HelperUpdater::spawn_background(updater);
                     }};
}

namespace tun_identity {

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!zorv_tun::identity::install(zorv_build::kProductIdentity)) {
      std::fputs("zorv-tun: 身份只能注入一次\n", stderr);
      std::abort();
    }
  });
}

}  // namespace tun_identity

}  // namespace zorv_cli_lib
