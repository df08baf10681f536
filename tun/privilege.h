// The helper daemon's registration with the system's service-management interface, as the
// rest of the application sees it: the registration status and the Login Items page. The
// service-management facility is installed once by main.cc; without one, the Login Items
// page cannot be opened and `open_login_items` does nothing. Thread-safe.
#pragma once

#include <memory>
#include <string_view>

namespace zorv_tun::privilege {

// Registration status of a service-management job, in this order.
enum class HelperStatus { kNotRegistered, kRequiresApproval, kEnabled, kNotFound, kUnsupported };

// "not_registered", "requires_approval", "enabled", "not_found", "unsupported".
std::string_view status_name(HelperStatus status);

// The part of the service-management facility that this layer drives directly.
class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;
  virtual void open_login_items() = 0;
};

// Installs the facility (main.cc, or a test); an empty pointer removes it.
void set_service_management(std::shared_ptr<ServiceManagement> facility);

// Opens the system's Login Items settings page; does nothing without a facility.
void open_login_items();

}  // namespace zorv_tun::privilege
