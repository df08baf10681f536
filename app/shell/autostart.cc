/*
 * Switches launch at login on and off through the service-management agent and phases out the
 * older plist beside it. When turning on, `set_enabled` and `repair` both register the agent first
 * and delete the plist only once the status is enabled, so a working login item is not given up
 * early. `is_enabled` accepts either item, while `launched_at_login` looks only at this process's
 * environment and arguments.
 */
#include "app/shell/autostart.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "platform/privilege_agent.h"

namespace zorv_cli_lib::autostart {

namespace {

namespace agent = zorv_tun::privilege::agent;
using zorv_tun::privilege::HelperStatus;
using zorv_tun::privilege::status_name;

constexpr std::string_view kWaitingApprovalLog = "开机自启等待系统批准，暂时保留旧登录项";
constexpr std::string_view kStillUnusable = "开机自启注册后仍不可用（{}）";
constexpr std::string_view kMigratedLog = "开机自启已迁移到 SMAppService agent";
constexpr std::string_view kMigrationPendingLog = "开机自启迁移暂未完成（{}），保留旧登录项";
constexpr std::string_view kMigrationFailedLog = "开机自启迁移失败，保留旧登录项：{}";
constexpr std::string_view kLegacyRemovedLog = "已删除旧版开机自启登录项（{}）";
constexpr std::string_view kLegacyRemoveFailedLog = "删除旧版开机自启登录项失败（{}）：{}";

// The `error_code` overload makes a missing or unreadable path count as false instead of throwing;
// a folder of that name does not count either.
bool legacy_file_exists(std::string_view bundle_id) {
  auto path = legacy_plist_path(bundle_id);
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

std::optional<std::filesystem::path> legacy_plist_path(std::string_view bundle_id) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / "Library" / "LaunchAgents" /
         fmt::format("{}.plist", bundle_id);
}

void remove_legacy_plist(std::string_view bundle_id) {
  auto path = legacy_plist_path(bundle_id);
  if (!path) return;
  std::error_code ec;
  // `remove` returns false with no error when there was nothing to delete, so that case passes
  // both branches without a log line.
  if (std::filesystem::remove(*path, ec)) {
    base::log::info(kTarget, kLegacyRemovedLog, path->string());
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    base::log::warn(kTarget, kLegacyRemoveFailedLog, path->string(), ec.message());
  }
}

bool is_enabled(std::string_view bundle_id) {
  const HelperStatus status = agent::status(kAgentPlist);
  // A registration waiting for the user's approval counts as on.
  if (status == HelperStatus::kRequiresApproval) return true;
  // An enabled agent that launchd has not loaded does not count; the answer then rests on the
  // legacy file alone.
  if (status == HelperStatus::kEnabled && agent::is_loaded(kAgentPlist)) return true;
  return legacy_file_exists(bundle_id);
}

base::Result<void, std::string> set_enabled(std::string_view bundle_id, bool enabled,
                                            base::Clock& clock) {
  if (!enabled) {
    auto unregistered = agent::unregister(kAgentPlist);
    // Runs even if unregistering failed, since a plist left behind would keep starting the
    // application at login. The error is still returned afterwards.
    remove_legacy_plist(bundle_id);
    return unregistered;
  }
  // A registration error returns here, before any deletion, so the legacy item stays.
  const HelperStatus status = TRY(agent::ensure_registered_loaded(kAgentPlist, clock));
  switch (status) {
    case HelperStatus::kRequiresApproval:
      // The legacy item keeps starting the application until the user approves the agent.
      base::log::info(kTarget, "{}", kWaitingApprovalLog);
      return {};
    case HelperStatus::kEnabled:
      remove_legacy_plist(bundle_id);
      return {};
    default:
      return base::fail(fmt::format(kStillUnusable, status_name(status)));
  }
}

void repair(std::string_view bundle_id, base::Clock& clock) {
  // The legacy file is the sign of an unfinished migration. Without it nothing is registered, so a
  // user who turned the feature off does not get it back at the next start.
  if (!legacy_file_exists(bundle_id)) return;
  auto registered = agent::ensure_registered_loaded(kAgentPlist, clock);
  if (!registered) {
    base::log::warn(kTarget, kMigrationFailedLog, registered.error());
    return;
  }
  // Waiting for approval ends here too; the plist stays, so a later call tries the migration
  // again.
  if (*registered != HelperStatus::kEnabled) {
    base::log::warn(kTarget, kMigrationPendingLog, status_name(*registered));
    return;
  }
  remove_legacy_plist(bundle_id);
  base::log::info(kTarget, "{}", kMigratedLog);
}

bool launched_at_login(std::span<const std::string> argv) {
  // `getenv` needs a terminated string, which a string_view does not promise, hence the copy.
  if (const char* mark = std::getenv(std::string(kAutostartVariable).c_str());
      mark != nullptr && std::string_view(mark) == "1") {
    return true;
  }
  // Starts at 1 to skip the program name; an empty `argv` gives false.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == kAutostartArgument) return true;
  }
  return false;
}

}  // namespace zorv_cli_lib::autostart
