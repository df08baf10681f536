// The settings page's commands: the settings record, launch at login, the automatic connect
// at start, the Login Items page, and the constant application information.
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/shell/autostart.h"
#include "base/log.h"
#include "tun/privilege.h"

namespace zorv_cli_lib::settings {

namespace {

constexpr std::string_view kTarget = "zorv_cli_lib::settings";
constexpr std::string_view kCodeAutostartFailed = "AUTOSTART_FAILED";
constexpr std::string_view kAutostartFailedMessage = "没能修改开机自启：{}";
constexpr std::string_view kAutostartFailedHint =
    "到「系统设置 › 通用 › 登录项与扩展」里手动调整。";
constexpr std::string_view kAutostartLog = "开机自启 -> {}";
constexpr std::string_view kAutoConnectLog = "启动时自动连接 -> {}";

}  // namespace

AppResult<base::ordered_json> settings_get(shell::Shell&, AppState& state) {
  base::ordered_json info = base::ordered_json::object();
  // The login state is asked from the autostart module, while auto_connect comes from the settings
  // record, so the two can change independently.
  const bool autostart = autostart::is_enabled(shell::kIdentifier);
  info["version"] = shell::kVersion;
  info["identifier"] = shell::kIdentifier;
  info["autostart"] = autostart;
  info["auto_connect"] = state.settings->auto_connect();
  info["helper_status"] = zorv_tun::privilege::status_name(state.tun_session->helper_status());
  return info;
}

// The reason for a failure goes into the message, and the hint names the system page where the
// user can make the change by hand. The log line is reached after a success alone.
AppResult<void> settings_set_autostart(shell::Shell& shell, bool enabled) {
  if (auto changed = autostart::set_enabled(shell::kIdentifier, enabled, shell.runtime().clock());
      !changed) {
    return base::fail(
        AppError::make(kCodeAutostartFailed, fmt::format(kAutostartFailedMessage, changed.error()))
            .with_hint(std::string(kAutostartFailedHint)));
  }
  base::log::info(kTarget, kAutostartLog, enabled);
  return {};
}

AppResult<void> settings_set_auto_connect(AppState& state, bool enabled) {
  // Returns before the log line if the setting can't be saved, so the log tells of changes that
  // took hold.
  TRY_VOID(state.settings->set_auto_connect(enabled));
  base::log::info(kTarget, kAutoConnectLog, enabled);
  return {};
}

// The success returned says that the request was made, not that the page is showing.
AppResult<void> settings_open_login_items() {
  zorv_tun::privilege::open_login_items();
  return {};
}

// Needs neither the shell nor the state, as both values are constants, so it can be called before
// either exists.
base::ordered_json app_info() {
  return base::ordered_json{{"name", shell::kProductName}, {"version", shell::kVersion}};
}

}  // namespace zorv_cli_lib::settings
