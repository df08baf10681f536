/*
 * Passes connection snapshots and traffic samples on to the front end and keeps the tray in step
 * with the connection. Each observer factory moves a shared pointer to the handle into its
 * closure, so the handle lives at least as long as the observer.
 */
#include "app/shell/app_handle.h"

#include <cstdlib>

namespace zorv_cli_lib {

namespace run {

void on_connection_changed(AppHandle& app, const connection::ConnectionSnapshot& snapshot) {
  (void)app.emit(kConnectionChanged, snapshot.to_json());
  // Runs whatever `emit` returned, so the tray follows the state even when the event was not
  // delivered.
  app.update_tray(snapshot);
}

void on_traffic(AppHandle& app, const speed::Traffic& traffic) {
  (void)app.emit(kTrafficChanged, traffic.to_json());
}

connection::SnapshotObserver connection_observer(std::shared_ptr<AppHandle> app) {
  return [app = std::move(app)](const connection::ConnectionSnapshot& snapshot) {
    on_connection_changed(*app, snapshot);
  };
}

connection::TrafficObserver traffic_observer(std::shared_ptr<AppHandle> app) {
  return std::make_shared<const std::function<void(speed::Traffic)>>(
      [app = std::move(app)](speed::Traffic traffic) { on_traffic(*app, traffic); });
}

}  // namespace run

namespace state {

std::filesystem::path proxy_data_dir(const std::filesystem::path& app_data_dir) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return app_data_dir / ".zorv-cli";
  return std::filesystem::path(home) / ".zorv-cli";
}

}  // namespace state

}  // namespace zorv_cli_lib
