#include "tun/privilege.h"

#include <mutex>

namespace zorv_tun::privilege {
namespace {

std::mutex g_mutex;
std::shared_ptr<ServiceManagement> g_facility;

}  // namespace

std::string_view status_name(HelperStatus status) {
  switch (status) {
    case HelperStatus::kNotRegistered: return "not_registered";
    case HelperStatus::kRequiresApproval: return "requires_approval";
    case HelperStatus::kEnabled: return "enabled";
    case HelperStatus::kNotFound: return "not_found";
    case HelperStatus::kUnsupported: return "unsupported";
  }
  return "unsupported";
}

void set_service_management(std::shared_ptr<ServiceManagement> facility) {
  std::lock_guard lock(g_mutex);
  g_facility = std::move(facility);
}

void open_login_items() {
  std::shared_ptr<ServiceManagement> facility;
  {
    std::lock_guard lock(g_mutex);
    facility = g_facility;
  }
  if (facility) facility->open_login_items();
}

}  // namespace zorv_tun::privilege
