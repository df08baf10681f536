// Scripted stand-ins of the tunnel session, its backend and the helper updater, for tests of
// the layers above the tunnel client. The session's "start" runs the stub proxy core on the
// given configuration (with a controller on a free loopback port), so readiness, node checks
// and the health monitor see a real core. Thread-safe; every call is recorded in order.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "tun/privilege.h"
#include "tun/session.h"
#include "tun/updater.h"

namespace zorv_tun::testing {

class FakeBackend final : public backend::TunBackend {
 public:
  backend::TunResult<privilege::HelperStatus> ensure_available() override;

  void set_availability(backend::TunResult<privilege::HelperStatus> result);
  int calls();

 private:
  std::mutex m_mutex;
  backend::TunResult<privilege::HelperStatus> m_result = privilege::HelperStatus::kEnabled;
  int m_calls = 0;
};

class FakeTunSession final : public session::TunSession {
 public:
  // `core` is the stub core to run; `work_dir` (existing) receives its configuration files.
  FakeTunSession(std::filesystem::path core, std::filesystem::path work_dir);
  ~FakeTunSession() override;

  session::TunState status() override;
  bool is_launching() override;
  std::optional<std::string> connected_since() override;
  std::optional<backend::ClashApi> clash_api() override;
  session::LaunchSlot begin_launch(std::string_view config_id) override;
  backend::TunResult<session::Started> launch_registered(session::LaunchSlot& slot,
                                                         std::string config,
                                                         session::TunLaunchMeta meta) override;
  backend::TunResult<void> stop_with_deadline(std::chrono::milliseconds deadline) override;
  backend::TunResult<void> restore_dns() override;
  backend::TunResult<void> flush_dns() override;
  void set_state_observer(session::StateObserver observer) override;
  std::shared_ptr<backend::TunBackend> backend() override { return m_backend; }

  // Script.
  std::shared_ptr<FakeBackend> fake_backend() { return m_backend; }
  void fail_launch(std::optional<backend::TunError> error);
  void fail_stop(std::optional<backend::TunError> error);
  // The launch reports a controller port where nothing listens.
  void report_dead_controller(bool on);
  // A tunnel that the helper runs although this session did not launch it (adoption).
  void set_external_tunnel(std::optional<std::uint32_t> pid, std::string since = {});
  // Kills the running core behind everyone's back.
  void kill_core();

  // What happened, in order: "begin_launch <id>", "start", "stop <ms>", "restore_dns",
  // "flush_dns".
  std::vector<std::string> calls();
  std::optional<session::TunLaunchMeta> last_meta();
  std::string last_config();

 protected:
  void release_launch(std::uint64_t generation) override;

 private:
  void record(std::string call);
  void stop_core_locked();

  std::filesystem::path m_core;
  std::filesystem::path m_work_dir;
  std::shared_ptr<FakeBackend> m_backend = std::make_shared<FakeBackend>();

  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::optional<base::Child> m_child;
  std::optional<std::uint32_t> m_pid;
  std::optional<backend::ClashApi> m_api;
  std::string m_since;
  std::optional<std::uint64_t> m_launching;
  std::uint64_t m_generation = 0;
  session::StateObserver m_observer;
  std::optional<backend::TunError> m_launch_error;
  std::optional<backend::TunError> m_stop_error;
  bool m_dead_controller = false;
  std::optional<session::TunLaunchMeta> m_meta;
  std::string m_config;
  std::optional<std::uint32_t> m_external_pid;
  std::string m_external_since;
};

class FakeHelperRefresh final : public updater::HelperRefresh {
 public:
  std::optional<updater::RefreshRefusal> ensure_current_for_connect() override;
  void refuse(std::optional<updater::RefreshRefusal> refusal);
  int calls();

 private:
  std::mutex m_mutex;
  std::optional<updater::RefreshRefusal> m_refusal;
  int m_calls = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace zorv_tun::testing
