// A tunnel client for builds without the privileged helper's client: the session knows no
// tunnel and refuses every request with a tunnel error that says so, and the helper updater
// refuses every TUN connect. System-proxy mode is unaffected. Thread-safe; no state beyond a
// launch counter.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "tun/backend.h"
#include "tun/session.h"
#include "tun/updater.h"

namespace zorv_cli_lib::no_tunnel {

inline constexpr std::string_view kNoHelperMessage =
    "这个版本还没有接入 TUN 助手，请改用系统代理模式";
inline constexpr std::string_view kNoHelperKind = "helper_missing";

class NoTunnelBackend final : public zorv_tun::backend::TunBackend {
 public:
  zorv_tun::backend::TunResult<zorv_tun::privilege::HelperStatus> ensure_available() override;
};

class NoTunnelSession final : public zorv_tun::session::TunSession {
 public:
  zorv_tun::session::TunState status() override { return {}; }
  bool is_launching() override { return false; }
  std::optional<std::string> connected_since() override { return std::nullopt; }
  std::optional<zorv_tun::backend::ClashApi> clash_api() override { return std::nullopt; }
  zorv_tun::session::LaunchSlot begin_launch(std::string_view config_id) override;
  zorv_tun::backend::TunResult<zorv_tun::session::Started> launch_registered(
      zorv_tun::session::LaunchSlot& slot, std::string config,
      zorv_tun::session::TunLaunchMeta meta) override;
  zorv_tun::backend::TunResult<void> stop_with_deadline(
      std::chrono::milliseconds deadline) override;
  zorv_tun::backend::TunResult<void> restore_dns() override;
  zorv_tun::backend::TunResult<void> flush_dns() override;
  void set_state_observer(zorv_tun::session::StateObserver) override {}
  std::shared_ptr<zorv_tun::backend::TunBackend> backend() override { return m_backend; }

 protected:
  void release_launch(std::uint64_t) override {}

 private:
  std::atomic<std::uint64_t> m_generation{0};
  std::shared_ptr<NoTunnelBackend> m_backend = std::make_shared<NoTunnelBackend>();
};

class NoHelperRefresh final : public zorv_tun::updater::HelperRefresh {
 public:
  std::optional<zorv_tun::updater::RefreshRefusal> ensure_current_for_connect() override;
};

// The tunnel error every request gets.
zorv_tun::backend::TunError no_helper_error();

}  // namespace zorv_cli_lib::no_tunnel
