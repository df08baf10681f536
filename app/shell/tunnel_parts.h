// Where the application gets its tunnel client: the tunnel session, the helper updater
// shared with the connection engine, and the product identity record the tunnel layer reads.
// Defined in tunnel_parts.cc over the helper's XPC client.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/runtime.h"
#include "tun/session.h"
#include "tun/updater.h"

namespace zorv_cli_lib {

struct TunnelParts {
  std::shared_ptr<zorv_tun::session::TunSession> session;
  // Shared by the application state and the connection manager.
  std::shared_ptr<zorv_tun::updater::HelperRefresh> helper_updater;
  // Starts the helper updater's own background thread (set-up step 10); may be empty. The
  // thread ends when the updater is destroyed.
  std::function<void()> spawn_background;
};

// Builds the tunnel client once, for `AppState`. Called on the main thread during set-up.
TunnelParts make_tunnel_parts(const std::filesystem::path& data_dir, base::Runtime& runtime);

namespace tun_identity {
// Installs the product identity record (once per process; later calls do nothing). Stops the
// process with "zorv-tun: 身份只能注入一次" when other code installed a record first.
void install();
}  // namespace tun_identity

}  // namespace zorv_cli_lib
