// What the connection engine needs of the application shell: event emission to the front end
// and the tray, the two observers that turn the engine's publications into front-end events,
// and the per-user proxy data folder. The shell implements `AppHandle` once; the observers run
// on whatever thread publishes and must not block it for long.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/connection/manager.h"
#include "app/connection/speed.h"
#include "app/connection/state.h"
#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits a named event with a JSON payload to the front end.
  virtual base::Result<void> emit(std::string_view event, const base::ordered_json& payload) = 0;
  // Moves the tray icon and menu to the snapshot's state.
  virtual void update_tray(const connection::ConnectionSnapshot& snapshot) = 0;
};

namespace run {

inline constexpr std::string_view kConnectionChanged = "connection-changed";
inline constexpr std::string_view kTrafficChanged = "traffic-changed";

// Emits "connection-changed" with the snapshot and updates the tray; an emission failure is
// ignored.
void on_connection_changed(AppHandle& app, const connection::ConnectionSnapshot& snapshot);
// Emits "traffic-changed" with the sample; an emission failure is ignored. Keeps no state.
void on_traffic(AppHandle& app, const speed::Traffic& traffic);

// The two observers bound to the application handle, as the shell installs them with
// `ConnectionManager::set_observer` and `set_traffic_observer`.
connection::SnapshotObserver connection_observer(std::shared_ptr<AppHandle> app);
connection::TrafficObserver traffic_observer(std::shared_ptr<AppHandle> app);

}  // namespace run

namespace state {

// ".zorv-cli" in $HOME, or in the application data folder when HOME is unset. Only builds
// the path; creates nothing.
std::filesystem::path proxy_data_dir(const std::filesystem::path& app_data_dir);

}  // namespace state

}  // namespace zorv_cli_lib
