// `AppState`: the application's long-lived objects, built once by the set-up step and shared
// through the shell's managed state by command handlers, tray actions and background tasks.
// Nothing replaces or rebuilds it while the process runs. Every member is thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/common/error.h"
#include "app/connection/manager.h"
#include "app/profiles/secrets.h"
#include "app/profiles/store.h"
#include "app/shell/app_settings.h"
#include "app/shell/tunnel_parts.h"
#include "base/net/http_client.h"
#include "base/runtime.h"

namespace zorv_cli_lib::state {

// A file of extra trusted certificates (PEM) in the stand-in system's trust settings; the
// HTTP client trusts them beside the public roots. Absent on an ordinary system.
inline constexpr std::string_view kTrustedRootsPath = "/var/db/zorv-standin/trusted-roots.pem";

struct AppState {
  std::filesystem::path data_dir;
  std::filesystem::path core_path;
  store::Store store;
  std::unique_ptr<app_settings::SettingsStore> settings;
  std::shared_ptr<secrets::SecretStore> secrets;
  fetch::Client http;
  std::shared_ptr<connection::ConnectionManager> connection;
  // Owned by the connection manager; kept here for the commands that ask the helper.
  std::shared_ptr<zorv_tun::session::TunSession> tun_session;
  std::shared_ptr<zorv_tun::updater::HelperRefresh> helper_updater;
  // Starts the helper updater's thread; may be empty.
  std::function<void()> spawn_helper_background;
  // Held for their whole run by subscription refreshes and link edits, and per profile by
  // the start-up re-check.
  base::AsyncLock profile_lock;
  // Set once by the first quit request; never cleared.
  std::atomic<bool> quitting{false};
  base::Runtime* runtime = nullptr;

  // Builds the store (creating the data folder), deletes "staging", opens the secret store,
  // builds the HTTP client, loads the settings, and only then builds the tunnel client with
  // `make_tunnel` and the connection engine over it: a start that fails earlier builds no
  // tunnel client. Errors of the store and the HTTP client are returned unchanged.
  static AppResult<std::shared_ptr<AppState>> create(
      const std::filesystem::path& data_dir, std::string_view identifier,
      const std::filesystem::path& core_path, const std::function<TunnelParts()>& make_tunnel,
      base::Runtime& runtime);
};

// ".zorv-cli" in $HOME, or in the application data folder when HOME is unset: the per-user
// folder of the proxy lease files. Only builds the path; creates nothing.
std::filesystem::path proxy_data_dir(const std::filesystem::path& app_data_dir);

// The application's HTTP client: the public roots, plus the stand-in trust settings' extra
// roots when that file exists.
AppResult<fetch::Client> http_client();

}  // namespace zorv_cli_lib::state

namespace zorv_cli_lib {
using state::AppState;
}  // namespace zorv_cli_lib
