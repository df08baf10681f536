// `ConnectionManager`: the one owner of the connection. It connects a profile in system-proxy
// mode (its own proxy-core child) or TUN mode (through the tunnel session), switches and
// verifies nodes, disconnects, reconciles with the helper, and publishes every change as a
// snapshot. Built once by the application state and shared; operations marked "blocks" run
// on a task thread and hand child-process, system-proxy and helper work to the runtime's
// blocking pool. The state mutex is never held across a wait, a call to the tunnel session
// or the observer.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/error.h"
#include "app/connection/clash_endpoint.h"
#include "app/connection/proxy_ports.h"
#include "app/connection/proxy_runtime.h"
#include "app/connection/state.h"
#include "app/connection/traffic.h"
#include "app/profiles/assemble.h"
#include "app/profiles/models.h"
#include "app/profiles/scope.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/runtime.h"
#include "tun/backend.h"
#include "tun/session.h"
#include "tun/updater.h"

namespace zorv_cli_lib::proxy {
class ProxyController;
}

namespace zorv_cli_lib::connection {

using models::ConnectMode;
using models::Profile;
using models::TrafficScope;
using proxy_runtime::RuntimeProcess;

using SnapshotObserver = std::function<void(const ConnectionSnapshot&)>;

// The active profile as the monitors and reconcile see it: its id and raw configuration.
struct ActiveProfile {
  std::string id;
  std::string raw;
};

// The result of one wake probe.
struct WakeOutcome {
  enum class Kind { kHealthy, kSwitched, kCoreGone, kUnreachable };
  Kind kind = Kind::kHealthy;
  std::string node;  // for kSwitched

  friend bool operator==(const WakeOutcome&, const WakeOutcome&) = default;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  struct Deps {
    std::shared_ptr<zorv_tun::session::TunSession> tun;
    fetch::Client http;
    std::shared_ptr<RuntimeProcess> runtime;
    std::shared_ptr<proxy::ProxyController> proxy;
    // Optional: without one the TUN connect skips the helper refresh.
    std::shared_ptr<zorv_tun::updater::HelperRefresh> helper_refresh;
    // Pools and the clock of every wait; outlives the manager.
    base::Runtime* runtime_pools = nullptr;
    // Where the system-proxy core's mixed port is taken from: the first free port of it.
    proxy_ports::PortRange mixed_ports = proxy_ports::kMixedRange;
  };
  // Expected digests of what the bundle ships; taken from the installed identity unless
  // given (tests).
  struct Digests {
    std::string runtime_sha256;
    std::string rules_archive_sha256;
  };

  static std::shared_ptr<ConnectionManager> create(Deps deps,
                                                   std::optional<Digests> digests = std::nullopt);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Fixed durations of the engine.
  static constexpr std::chrono::milliseconds kReadyTimeout{15000};
  static constexpr std::chrono::milliseconds kReadyPoll{300};
  static constexpr std::chrono::milliseconds kSettleDelay{1500};
  static constexpr std::chrono::milliseconds kTunStopDeadline{10000};
  static constexpr std::chrono::seconds kReconcileWindow{60};

  // --- state, snapshots and observers ---
  ConnectionSnapshot snapshot();
  void set_observer(SnapshotObserver observer);
  void set_traffic_observer(TrafficObserver observer);
  // Installs the observer of tunnel ends on the session (holding the manager weakly).
  void install_session_observer();

  // --- connect (blocks) ---
  AppResult<ConnectionSnapshot> connect(const Profile& profile, const std::string& raw);

  // --- disconnect, reconcile, adoption ---
  AppResult<ConnectionSnapshot> disconnect();  // blocks; waits for the operation lock
  void disconnect_blocking();                  // at application exit only
  bool needs_reconcile();
  void reconcile(std::optional<ActiveProfile> active);  // blocks; blocking pool
  // At start-up, before anything connects: puts back a system proxy that an earlier run left
  // pointing at its core and stops a core that run left behind. Failures only log. Blocks.
  void recover_leftovers();
  // At start-up: takes over a tunnel that the helper still runs while the manager is idle,
  // then reads the running selector and its node from the tunnel core's controller. The
  // snapshot after an adoption, nothing when nothing was adopted. Blocks.
  std::optional<ConnectionSnapshot> adopt_existing(std::optional<ActiveProfile> active);
  std::optional<ClashApi> clash_api();
  void clear_failed();

  // The quit path: sets the cancel request and the shutting-down flag.
  void begin_shutdown();
  std::uint32_t connects_in_flight() const { return m_connects_in_flight.load(); }

  // --- nodes ---
  std::optional<std::string> selected_node();
  // Remembers the node to use at the next connect; publishes when it changed.
  void set_selected_node(std::optional<std::string> node);
  AppResult<ConnectionSnapshot> switch_node(const std::string& tag);  // blocks

  // --- traffic scope ---
  // Moves the running core's scope selector to the scope's member and reads it back; a
  // selector that reads back another member is moved back. Waits for the operation lock;
  // blocks.
  AppResult<ConnectionSnapshot> switch_scope(TrafficScope scope);

  // --- wake ---
  WakeOutcome probe_after_wake(const std::vector<std::string>& candidates);

  // Called with the name of each connect and disconnect phase as it ends, on the operation's
  // thread, so a benchmark can time the engine's own work. Set before the first operation.
  using PhaseHook = std::function<void(std::string_view phase)>;
  void set_phase_hook(PhaseHook hook) { m_phase_hook = std::move(hook); }

  base::Runtime& runtime_pools() { return *m_pools; }

  // For tests only: force a state (published like any change), and read what a connect or
  // an adoption recorded about the running session.
  void set_state_for_testing(ConnectionState state) { set_state(std::move(state)); }
  bool is_tun_mode_for_testing() { return is_tun_mode(); }
  std::optional<std::string> selector_for_testing() { return selector(); }

 private:
  struct Inner {
    ConnectionState state = Idle{};
    std::optional<ConnectMode> mode;
    std::optional<std::string> selector;
    std::optional<ScopePlan> scope_plan;
    std::optional<std::string> selected_node;
    std::optional<base::Clock::SteadyTime> connected_at;
    std::optional<std::uint16_t> proxy_port;
  };
  ConnectionManager(Deps deps, Digests digests);

  // --- state and publishing ---
  ConnectionState state_copy();
  void set_state(ConnectionState state);
  void emit();
  void write_idle_state();
  void set_idle();
  // Records `Failed` (code through `code_static`), logs "{stage}失败 code={code}", publishes
  // and returns the same texts as the error.
  AppError fail_with(std::string_view stage, std::string_view code, std::string message,
                     std::string reason, std::string hint);
  AppError fail_with(std::string_view stage, const AppError& error);
  AppError refresh_failure(std::string message, std::string_view kind);
  bool is_tun_mode();
  // The selector tag of the running session (under the state mutex).
  std::optional<std::string> selector();
  void set_failed_at(std::optional<base::Clock::SteadyTime> at);
  void on_session_state(const zorv_tun::session::TunState& new_state, std::string_view reason);

  // --- connect ---
  // Both modes run the same steps around their own checks and start: `prepare` (the profile
  // parsed by `connect`), `enter_connecting`, the start, `await_ready`, `finish`. A step that
  // fails has already recorded the failure.
  // The TUN road reads the profile into the compact tree: its configuration goes on to the
  // helper only as text.
  template <typename AssembledConfig>
  struct PreparedWith {
    AssembledConfig assembled;
    // Read before assembly takes the parsed tree over.
    std::optional<std::string> selector;
  };
  using Prepared = PreparedWith<assemble::Assembled>;
  using PreparedDoc = PreparedWith<assemble::AssembledDoc>;
  AppResult<ConnectionSnapshot> connect_proxy(const Profile& profile, const std::string& raw,
                                              base::json parsed, base::Clock::SteadyTime started);
  AppResult<ConnectionSnapshot> connect_tun(const Profile& profile, const std::string& raw,
                                            base::LeanDoc parsed, base::Clock::SteadyTime started);
  AppResult<void> preflight_proxy(const base::json& config);
  AppResult<void> preflight(const base::LeanValue& config);
  // The text of a readiness time-out, with the limit in whole seconds.
  using TimeoutText = fmt::format_string<std::chrono::seconds::rep>;
  AppResult<Prepared> prepare(base::json parsed, const assemble::AssembleOptions& options);
  AppResult<PreparedDoc> prepare(base::LeanDoc parsed, const assemble::AssembleOptions& options);
  // Publishes "connecting" with what the connect knows of the session to come.
  void enter_connecting(const Profile& profile, ConnectMode mode, const ScopePlan& plan,
                        const std::optional<std::string>& selector,
                        std::optional<std::uint16_t> proxy_port);
  // Records a start step that broke (not a start that failed): leaving "connecting" behind
  // would refuse every later connect as busy.
  AppError start_broke(const std::string& text);
  // Waits for the started core's controller. Nothing once it answers; otherwise `stop` has
  // run on the blocking pool and this is the connect's outcome: idle after a cancel, else
  // the recorded failure.
  std::optional<AppResult<ConnectionSnapshot>> await_ready(
      const std::function<bool()>& alive, std::string_view exited_msg, TimeoutText timeout_msg,
      const std::string& address, const std::string& secret, const std::function<void()>& stop);
  AppResult<void> wait_ready_with(const std::function<bool()>& alive, std::string_view exited_msg,
                                  TimeoutText timeout_msg, const std::string& address,
                                  const std::string& secret);
  AppResult<ConnectionSnapshot> finish(const Profile& profile, const std::string& raw,
                                       const std::string& address, const std::string& secret,
                                       std::uint32_t pid, ConnectMode mode,
                                       base::Clock::SteadyTime started);

  // --- disconnect and adoption ---
  AppResult<void> disconnect_locked();
  AppResult<void> disconnect_proxy_locked();
  void adopt_running(std::uint32_t pid, std::optional<ActiveProfile> active,
                     const ConnectionState& seen);
  // Records a tunnel the helper runs as this manager's connection, when the state is still
  // `seen` and no operation holds the lock; true when it did. Publishes nothing.
  bool install_adopted(std::uint32_t pid, std::optional<ActiveProfile> active,
                       const ConnectionState& seen);

  // --- traffic sampler ---
  void start_traffic(const std::string& address, const std::string& secret);
  void stop_traffic();

  // --- nodes ---
  void select_node(const std::string& tag);
  void record_node(const std::string& tag);
  std::optional<std::string> read_live_node(const std::string& address, const std::string& secret);
  std::optional<std::string> current_node(const ClashApi& api);
  AppResult<void> switch_live(const std::string& address, const std::string& secret,
                              const std::string& tag);
  base::Result<std::uint64_t, std::string> probe_node_delay(const std::string& tag);
  std::optional<std::vector<std::string>> selector_members();
  std::vector<std::pair<std::string, std::uint64_t>> probe_reachable(
      std::vector<std::string> candidates);
  AppResult<void> verify_connected_node(const std::string& address, const std::string& secret,
                                        const std::vector<std::string>& allowed);
  bool kernel_alive();

  void mark(std::string_view phase) {
    if (m_phase_hook) m_phase_hook(phase);
  }

  // Runs `job` on the blocking pool and waits; an abnormal end comes back as its text.
  template <typename F>
  auto on_blocking(F&& job) -> base::Result<decltype(job()), std::string>;

  std::shared_ptr<zorv_tun::session::TunSession> m_tun;
  fetch::Client m_http;
  std::shared_ptr<RuntimeProcess> m_runtime;
  std::shared_ptr<proxy::ProxyController> m_proxy;
  std::shared_ptr<zorv_tun::updater::HelperRefresh> m_helper_refresh;
  base::Runtime* m_pools;
  proxy_ports::PortRange m_mixed_ports;
  std::string m_runtime_sha256;
  std::string m_rules_archive_sha256;
  base::Clock::SteadyTime m_created_at;

  std::mutex m_inner_mutex;
  Inner m_inner;
  base::AsyncLock m_op_lock;
  std::atomic<std::uint32_t> m_connects_in_flight{0};
  std::mutex m_observer_mutex;
  std::shared_ptr<const SnapshotObserver> m_observer;
  std::mutex m_traffic_task_mutex;
  std::unique_ptr<TrafficSampler> m_traffic_task;
  std::mutex m_traffic_observer_mutex;
  TrafficObserver m_traffic_observer;
  std::mutex m_failed_at_mutex;
  std::optional<base::Clock::SteadyTime> m_failed_at;
  std::atomic<bool> m_cancel_requested{false};
  std::atomic<bool> m_shutting_down{false};
  PhaseHook m_phase_hook;
};

// The tags of the configuration's nodes, in order; empty on any problem.
std::vector<std::string> config_node_tags(std::string_view raw);

}  // namespace zorv_cli_lib::connection
