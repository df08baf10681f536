#include "helper/identity_install.h"

#include <mutex>

#include "tun/identity.h"
#include "zorv/build_identity.h"

namespace zorv_cli_helper::tun_identity {

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The record may already be installed by other code of this process; that one stays.
    (void)zorv_tun::identity::install(zorv_build::kProductIdentity);
  });
}

}  // namespace zorv_cli_helper::tun_identity
