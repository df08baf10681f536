// The helper daemon's registration as the rest of the application sees it: its status values
// (helper_status.h) and the system's Login Items settings page. Thread-safe.
#pragma once

#include "platform/helper_status.h"

namespace zorv_tun::privilege {

// Opens the Login Items settings page through the service-management interface; does nothing
// when that interface is missing.
void open_login_items();

}  // namespace zorv_tun::privilege
