// The helper daemon's registration with the service-management interface: its status
// (helper_status.h), registering, unregistering and repairing it (`Registration`, implemented
// by `smappservice::SmAppService`), whether the application runs from a bundle, where it runs
// from, and the Login Items settings page. No state but the process-wide repair lock; every
// operation asks the system afresh. Blocking; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/helper_status.h"

namespace zorv_tun::privilege {

// A registration failure: a user text, the system's text or a diagnostic, and a code
// ("tun_denied", "helper_missing" or "helper_install_failed").
struct PrivilegeError {
  std::string message;
  std::optional<std::string> detail;
  std::string_view code;

  PrivilegeError with_detail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
  }
};

template <typename T>
using PrivilegeResult = base::Result<T, PrivilegeError>;

class Registration {
 public:
  virtual ~Registration() = default;
  // "smappservice".
  virtual std::string_view kind() const = 0;
  virtual HelperStatus status() = 0;
  virtual PrivilegeResult<void> ensure_registered() = 0;
  virtual PrivilegeResult<void> unregister() = 0;
  // Registers again when the registration exists but the helper does not answer. Serialised
  // process-wide: two repairs never interleave.
  virtual PrivilegeResult<void> repair_registration() = 0;
};

namespace smappservice {

// The daemon registration of the helper (the identity's `launchd_plist_name`).
class SmAppService final : public Registration {
 public:
  std::string_view kind() const override { return "smappservice"; }
  HelperStatus status() override;
  PrivilegeResult<void> ensure_registered() override;
  PrivilegeResult<void> unregister() override;
  PrivilegeResult<void> repair_registration() override;
};

// True when the main bundle's path, without trailing "/", is longer than three characters and
// ends with ".app".
bool runs_in_app_bundle();
bool is_app_bundle_path(std::string_view bundle_path);

}  // namespace smappservice

// The registration object the application's state hands to the tunnel session.
std::shared_ptr<Registration> select();

// "需要在「系统设置 › 登录项与扩展」里允许 {app_display_name} 的后台助手".
std::string approval_text();

// A hint to move the application into "/Applications" when it runs from elsewhere; nothing
// when it runs from there or its path cannot be read.
std::optional<std::string> app_location_hint();
// The same decision for a given executable path (its macOS form).
std::optional<std::string> app_location_hint_for(std::string_view executable);

// Opens the Login Items settings page through the service-management interface; does nothing
// when that interface is missing.
void open_login_items();

}  // namespace zorv_tun::privilege
