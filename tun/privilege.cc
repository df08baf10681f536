/*
 * Manages the helper daemon's registration by asking the system for its status, acting, then
 * asking again, because neither a successful call nor a failed one settles whether the helper can
 * run. Failures become a user text, an optional detail and a code. The plist name and the
 * application name come from the installed identity, so install must have run before a
 * registration is attempted. Separate path rules decide whether the application runs from a bundle
 * and whether the user should move it.
 */
#include "tun/privilege.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/sandbox.h"
#include "platform/service_management.h"
#include "tun/identity.h"

namespace zorv_tun::privilege {
namespace {

namespace sm = platform::service_management;

constexpr std::string_view kTarget = "zorv_tun::privilege::smappservice";

constexpr std::string_view kApprovalText = "需要在「系统设置 › 登录项与扩展」里允许 {} 的后台助手";
constexpr std::string_view kNoInterfaceMsg = "这台机器上的系统版本不支持后台助手，无法接管全部流量";
constexpr std::string_view kNoInterfaceDetail = "SMAppService 需要 macOS 13 或更高";
constexpr std::string_view kUnknownStatusMsg = "这台机器上的系统版本不支持后台助手";
constexpr std::string_view kStillUnusableMsg = "后台助手安装后仍然不可用";
constexpr std::string_view kStillUnusableDetail = "注册后状态：{}";
constexpr std::string_view kInstallFailedMsg = "安装后台助手失败";
constexpr std::string_view kRepairFailedMsg = "修复后台助手注册失败";
constexpr std::string_view kUnregisterFailedMsg = "移除后台助手失败";
constexpr std::string_view kRepairUnregisterLog = "修复注册时注销报错（继续尝试注册）：{}";
constexpr std::string_view kLocationHint = "把 Zorv 拖到「应用程序」文件夹后，接管全部流量才能用";

constexpr std::string_view kTunDenied = "tun_denied";
constexpr std::string_view kHelperMissing = "helper_missing";
constexpr std::string_view kInstallFailed = "helper_install_failed";

// Taken by repair_registration alone; ensure_registered and unregister run without it.
std::mutex g_repair_lock;

std::string_view plist_name() { return identity::installed().launchd_plist_name; }

// The raw status of the system, or nothing outside 0 to 3.
std::optional<HelperStatus> map_raw(int raw) {
  switch (raw) {
    case sm::kNotRegistered:
      return HelperStatus::kNotRegistered;
    case sm::kEnabled:
      return HelperStatus::kEnabled;
    case sm::kRequiresApproval:
      return HelperStatus::kRequiresApproval;
    case sm::kNotFound:
      return HelperStatus::kNotFound;
    default:
      return std::nullopt;
  }
}

PrivilegeError error(std::string_view message, std::optional<std::string> detail,
                     std::string_view code) {
  return PrivilegeError{std::string(message), std::move(detail), code};
}

PrivilegeError approval(std::optional<std::string> detail = std::nullopt) {
  return error(approval_text(), std::move(detail), kTunDenied);
}

PrivilegeError no_interface() {
  return error(kNoInterfaceMsg, std::string(kNoInterfaceDetail), kHelperMissing);
}

// Folds two cases into kUnsupported: no interface, and a raw status outside the known range.
// usable_raw_status keeps them apart because they carry different user texts.
HelperStatus read_status() {
  if (!sm::available()) return HelperStatus::kUnsupported;
  return map_raw(sm::daemon_status(plist_name())).value_or(HelperStatus::kUnsupported);
}

// The result is inverted: a value is the system's error text, and nothing means the call
// succeeded.
std::optional<std::string> register_once() {
  auto registered = sm::register_daemon(plist_name());
  if (registered) return std::nullopt;
  return registered.error().description;
}

// An accepted registration may still wait for the user's approval, so success here requires the
// status to read kEnabled.
PrivilegeResult<void> after_registration() {
  switch (read_status()) {
    case HelperStatus::kRequiresApproval:
      return base::fail(approval());
    case HelperStatus::kEnabled:
      return {};
    default:
      return base::fail(error(kStillUnusableMsg,
                              fmt::format(kStillUnusableDetail, status_name(read_status())),
                              kInstallFailed));
  }
}

// The status outranks the error: a call that failed while the helper reads as enabled counts as
// success, and a pending approval keeps the system's text as its detail.
PrivilegeResult<void> registration_failed(const std::string& system_error,
                                          std::string_view fallback) {
  switch (read_status()) {
    case HelperStatus::kEnabled:
      return {};
    case HelperStatus::kRequiresApproval:
      return base::fail(approval(system_error));
    default:
      return base::fail(error(fallback, system_error, kInstallFailed));
  }
}

// The checks that `ensure_registered` and `repair_registration` share: no interface, or a
// status the interface should never report.
PrivilegeResult<int> usable_raw_status() {
  // Availability is checked before the status is asked for. The raw number is returned only after
  // map_raw has accepted it, so callers can compare it with the sm constants.
  if (!sm::available()) return base::fail(no_interface());
  const int raw = sm::daemon_status(plist_name());
  if (!map_raw(raw)) return base::fail(error(kUnknownStatusMsg, std::nullopt, kHelperMissing));
  return raw;
}

}  // namespace

std::string approval_text() { return fmt::format(kApprovalText, identity::app_display_name()); }

namespace smappservice {

HelperStatus SmAppService::status() { return read_status(); }

PrivilegeResult<void> SmAppService::ensure_registered() {
  const int raw = TRY(usable_raw_status());
  if (raw == sm::kEnabled) return {};
  if (raw == sm::kRequiresApproval) return base::fail(approval());
  // Reached for both kNotRegistered and kNotFound; a missing plist is left for the registration
  // call itself to refuse.
  auto failure = register_once();
  if (!failure) return after_registration();
  switch (read_status()) {
    case HelperStatus::kEnabled:
      return {};
    case HelperStatus::kRequiresApproval:
      return base::fail(approval(*failure));
    default:
      return base::fail(error(kInstallFailedMsg, *failure, kInstallFailed));
  }
}

PrivilegeResult<void> SmAppService::unregister() {
  if (!sm::available()) return {};
  // kUnsupported does not return here. A raw status of 7, for example, still goes on to the
  // unregister call.
  auto status = read_status();
  if (status == HelperStatus::kNotRegistered || status == HelperStatus::kNotFound) return {};
  auto removed = sm::unregister_daemon(plist_name());
  if (removed) return {};
  // The call can report an error although the registration is gone, so the status is read again
  // before the error is believed.
  status = read_status();
  if (status == HelperStatus::kNotRegistered || status == HelperStatus::kNotFound) return {};
  const sm::ServiceError& e = removed.error();
  // Last resort when the status still shows a registration: the system's own domain together with
  // a "not found" text means there is no job left to remove. The same text from another domain
  // stays an error.
  if (e.domain == sm::kErrorDomain && (e.description.find("not found") != std::string::npos ||
                                       e.description.find("JobNotFound") != std::string::npos)) {
    return {};
  }
  return base::fail(error(kUnregisterFailedMsg,
                          fmt::format("{}:{}: {}", e.domain, e.code, e.description),
                          kInstallFailed));
}

PrivilegeResult<void> SmAppService::repair_registration() {
  std::lock_guard lock(g_repair_lock);
  const int raw = TRY(usable_raw_status());
  if (raw == sm::kRequiresApproval) return base::fail(approval());
  if (raw == sm::kEnabled) {
    // Registering over the existing entry comes first because it may be enough. Unregistering is
    // the heavier step, taken when that fails, and a second registration must follow it or the
    // helper would be left removed.
    auto failure = register_once();
    if (!failure) return after_registration();
    if (auto removed = sm::unregister_daemon(plist_name()); !removed) {
      // Not fatal: the registration that follows decides the outcome.
      base::log::debug(kTarget, kRepairUnregisterLog, removed.error().description);
    }
    failure = register_once();
    if (!failure) return after_registration();
    return registration_failed(*failure, kRepairFailedMsg);
  }
  auto failure = register_once();
  if (!failure) return after_registration();
  return registration_failed(*failure, kInstallFailedMsg);
}

bool is_app_bundle_path(std::string_view bundle_path) {
  while (bundle_path.ends_with('/')) bundle_path.remove_suffix(1);
  // The comparison is case-sensitive, so "/x/zorv.APP" is refused, while
  // "/Applications/zorv-cli.app/" passes once its slash is stripped.
  return bundle_path.size() > 3 && bundle_path.ends_with(".app");
}

bool runs_in_app_bundle() {
  return is_app_bundle_path(base::sandbox::mac_path(sm::main_bundle_path()).string());
}

}  // namespace smappservice

std::shared_ptr<Registration> select() { return std::make_shared<smappservice::SmAppService>(); }

std::optional<std::string> app_location_hint_for(std::string_view executable) {
  if (executable.empty()) return std::nullopt;
  const std::filesystem::path path(executable);
  // Compares whole path components, not a text prefix: "/Applications/zorv-cli.app" splits into
  // "/", "Applications" and "zorv-cli.app" and gets no hint, while "/ApplicationsOld" differs in
  // its second component and does.
  auto part = path.begin();
  if (part != path.end() && *part == "/") ++part;
  if (part != path.end() && *part == "Applications") return std::nullopt;
  return std::string(kLocationHint);
}

std::optional<std::string> app_location_hint() {
  std::error_code ec;
  // A link that cannot be read yields no hint rather than a wrong one.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return app_location_hint_for(base::sandbox::mac_path(exe).string());
}

void open_login_items() {
  if (!sm::available()) return;
  sm::open_login_items();
}

}  // namespace zorv_tun::privilege
