#include "tun/privilege.h"

#include "platform/service_management.h"

namespace zorv_tun::privilege {

void open_login_items() {
  if (!platform::service_management::available()) return;
  platform::service_management::open_login_items();
}

}  // namespace zorv_tun::privilege
