#include "app/shell/run.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/commands/commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/events.h"
#include "app/common/logging.h"
#include "app/shell/autosync.h"
#include "app/shell/lifecycle.h"
#include "app/shell/startup_tasks.h"
#include "app/shell/state.h"
#include "app/shell/tunnel_parts.h"
#include "base/fsutil.h"
#include "base/log.h"

namespace zorv_cli_lib {

namespace lifecycle {
std::atomic<std::uint64_t> TRAY_ICON_SEQ{0};
std::mutex CONNECTION_EVENT_MUTEX;
}  // namespace lifecycle

int run_app(shell::Shell& shell) { return shell.run(run::hooks()); }

namespace run {

namespace {

class ShellMonitorHost final : public connection::MonitorHost {
 public:
  ShellMonitorHost(shell::Shell& shell, std::shared_ptr<AppState> state)
      : m_shell(shell), m_state(std::move(state)) {}
  bool quitting() override { return m_state->quitting.load(); }
  std::shared_ptr<connection::ConnectionManager> manager() override { return m_state->connection; }
  std::optional<connection::ActiveProfile> active_profile_raw() override {
    return commands::active_profile_raw(*m_state);
  }
  std::optional<std::string> active_profile_id() override {
    auto id = m_state->store.active_id();
    if (!id) return std::nullopt;
    return *id;
  }
  std::optional<std::string> read_raw(const std::string& profile_id) override {
    auto raw = m_state->store.read_raw(profile_id);
    if (!raw) return std::nullopt;
    return *raw;
  }
  AppResult<connection::ConnectionSnapshot> connect_profile(
      const std::string& profile_id) override {
    return commands::connect_profile(*m_state, profile_id);
  }
  AppResult<connection::ConnectionSnapshot> connect_active() override {
    return commands::connect_active(*m_state);
  }
  void emit(std::string_view event, const base::ordered_json& payload) override {
    (void)m_shell.emit(event, payload);
  }

 private:
  shell::Shell& m_shell;
  std::shared_ptr<AppState> m_state;
};

shell::TrayIconKind icon_for(const connection::ConnectionState& state) {
  if (std::holds_alternative<connection::Connected>(state)) return shell::TrayIconKind::kConnected;
  if (std::holds_alternative<connection::Failed>(state)) return shell::TrayIconKind::kFailed;
  return shell::TrayIconKind::kBase;
}

}  // namespace

BackgroundTasks::~BackgroundTasks() {
  for (auto& monitor : monitors) monitor.stop();
  for (auto& loop : loops) {
    loop.request_stop();
    if (loop.joinable()) loop.join();
  }
}

shell::ShellHooks hooks() {
  return shell::ShellHooks{
      .on_second_instance = on_second_instance,
      .setup = setup,
      .invoke = dispatch_command,
      .on_window_event = on_window_event,
      .on_run_event = on_run_event,
  };
}

void ConnectionObserver::operator()(const connection::ConnectionSnapshot& snapshot) {
  {
    std::lock_guard lock(lifecycle::CONNECTION_EVENT_MUTEX);
    (void)m_shell.emit(events::kConnectionChanged, snapshot.to_json());
  }
  std::uint64_t seq = lifecycle::TRAY_ICON_SEQ.fetch_add(1) + 1;
  lifecycle::apply_tray_state(m_shell, seq, icon_for(snapshot.state));
  lifecycle::apply_menu_state(m_shell, snapshot.state);
  if (!std::holds_alternative<connection::Connected>(snapshot.state)) {
    m_connected_period.store(false);
    return;
  }
  if (m_connected_period.exchange(true)) return;
  retry_after_connect(m_shell);
}

void install_observers(shell::Shell& shell, AppState& state) {
  auto observer = std::make_shared<ConnectionObserver>(shell);
  state.connection->set_observer(
      [observer](const connection::ConnectionSnapshot& snapshot) { (*observer)(snapshot); });
  state.connection->set_traffic_observer(
      std::make_shared<const std::function<void(speed::Traffic)>>([&shell](speed::Traffic traffic) {
        (void)shell.emit(events::kTrafficChanged, traffic.to_json());
      }));
}

std::shared_ptr<connection::MonitorHost> monitor_host(shell::Shell& shell) {
  return std::make_shared<ShellMonitorHost>(shell, shell.try_state<AppState>());
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>&,
                        const std::filesystem::path&) {
  lifecycle::show_main_window(shell);
}

base::Result<void, std::string> setup(shell::Shell& shell) {
  // 1. The identity record the tunnel layer reads.
  tun_identity::install();
  // 2. The application data folder.
  auto data_dir = shell.app_data_dir();
  if (!data_dir) {
    return base::fail(fmt::format(kNoDataDirText, data_dir.error().message));
  }
  // 3. The application log and the start line.
  auto log_path = logging::init(*data_dir, shell.runtime().shared_clock());
  base::log::info(kLogTarget, kStartLog, shell::kVersion,
                  log_path ? log_path->string() : std::string(kNoLogText));
  fmt::print(stderr, kFoldersNotice, data_dir->string(),
             log_path ? log_path->string() : std::string(kNoLogText));
  // What writers killed before their rename left in the data folder. This instance holds the
  // folder alone and none of its tasks runs yet, so no temporary there is anyone's at work.
  if (const std::size_t swept = fsutil::remove_stale_temporaries(*data_dir); swept > 0) {
    base::log::info(kLogTarget, kSweptTemporariesLog, swept);
  }
  // 4. The login item.
  autostart::repair(shell);
  // 5-6. The identifier and the resource folder with the core in it.
  const std::string identifier(shell::kIdentifier);
  auto resources = shell.resource_dir();
  if (!resources) {
    return base::fail(fmt::format(kNoResourceDirText, resources.error().message));
  }
  auto core_path = *resources / "runtime" / "sing-box";
  // 7. The shared state.
  auto state = AppState::create(
      *data_dir, identifier, core_path,
      [&] { return make_tunnel_parts(*data_dir, shell.runtime()); }, shell.runtime());
  if (!state) return base::fail(state.error().message);
  // 8-9. The observers, then the registration: nothing reaches the front end before the
  // observers are in place, and no invocation is delivered before the state is registered.
  install_observers(shell, **state);
  shell.manage<AppState>(*state);
  auto background = std::make_shared<BackgroundTasks>();
  shell.manage<BackgroundTasks>(background);
  // 10. The helper updater's own thread.
  if ((*state)->spawn_helper_background) (*state)->spawn_helper_background();
  // 11. The profile re-check.
  spawn_recheck_task(shell);
  // 12-13. The tray, in the idle state.
  TRY_VOID(lifecycle::setup_tray(shell));
  lifecycle::apply_menu_state(shell, connection::Idle{});
  // A termination signal from the system takes the same way out as a quit from the menu.
  lifecycle::watch_termination_signals(shell);
  // 14. The window, unless this is a launch at login.
  if (autostart::launched_at_login()) {
    base::log::info(kLogTarget, "{}", kLoginLaunchLog);
    lifecycle::hide_main_window(shell);
  } else {
    lifecycle::show_main_window(shell);
  }
  // 15. Recovery, adoption and automatic connect.
  spawn_startup_connect_task(shell);
  // 16. The subscription sync.
  background->loops.push_back(autosync::spawn(shell));
  // 17. The wake monitor, then the health monitor.
  auto host = monitor_host(shell);
  background->monitors.push_back(connection::wake::spawn(host, shell.runtime().shared_clock()));
  background->monitors.push_back(connection::health::spawn(host, shell.runtime().shared_clock()));
  // 18. The update manager and its start-up check.
  update::install_manager(shell);
  return {};
}

}  // namespace run
}  // namespace zorv_cli_lib
