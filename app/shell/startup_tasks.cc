// The start-up work the set-up step sets off: the profile re-check, the recovery with tunnel
// adoption and automatic connect, the login item, and the update manager.
#include "app/shell/startup_tasks.h"

#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/connection.h"
#include "app/commands/recheck.h"
#include "app/shell/autostart.h"
#include "app/shell/state.h"
#include "app/shell/update.h"
#include "base/fs.h"
#include "base/log.h"

namespace zorv_cli_lib {

namespace run {

namespace {

constexpr std::string_view kTarget = "zorv_cli_lib";
constexpr std::string_view kAutoConnectLog = "启动时自动连接 profile={}";
constexpr std::string_view kAutoConnectFailedLog = "启动自动连接失败 code={}";

}  // namespace

void spawn_recheck_task(shell::Shell& shell) {
  shell.runtime().tasks().post([&shell] { commands::recheck_unchecked_profiles(shell); });
}

void spawn_startup_connect_task(shell::Shell& shell) {
  shell.runtime().tasks().post([&shell] { startup_connect_task(shell); });
}

void startup_connect_task(shell::Shell& shell) {
  auto state = shell.try_state<AppState>();
  if (!state) return;
  // What an earlier run left behind is put right before anything is adopted or connected.
  // A failure is only logged by the steps themselves; the start goes on.
  std::shared_ptr<connection::ConnectionManager> manager = state->connection;
  (void)state->runtime->run_blocking([manager] { manager->recover_leftovers(); });

  std::optional<connection::ActiveProfile> active;
  if (auto id = state->store.active_id(); id && *id) {
    if (auto raw = state->store.read_raw(**id); raw && *raw) {
      active = connection::ActiveProfile{**id, std::move(**raw)};
    }
  }
  (void)state->connection->adopt_existing(std::move(active));

  if (!state->settings->auto_connect() || state->quitting.load()) return;
  if (!std::holds_alternative<connection::Idle>(state->connection->snapshot().state)) return;
  auto id = state->store.active_id();
  if (!id || !*id) return;
  auto profile = state->store.get(**id);
  if (!profile || !*profile || (*profile)->node_count == 0) return;
  base::log::info(kTarget, kAutoConnectLog, **id);
  if (auto connected = commands::connect_active(*state); !connected) {
    base::log::warn(kTarget, kAutoConnectFailedLog, connected.error().code);
  }
}

}  // namespace run

namespace autostart {

void repair(shell::Shell& shell) { repair(shell::kIdentifier, shell.runtime().clock()); }

bool launched_at_login() {
  // The arguments as the kernel holds them: the program name and each argument, each ending
  // in a zero byte.
  std::vector<std::string> argv;
  if (auto cmdline = base::read_file("/proc/self/cmdline")) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      argv.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return launched_at_login(argv);
}

}  // namespace autostart

namespace update {

void install_manager(shell::Shell& shell) {
  auto state = shell.try_state<AppState>();
  fetch::Client http = state ? state->http : *fetch::client();
  auto manager = UpdateManager::create(UpdateManager::Deps{
      .updater = [http]() -> updater::UpdaterResult<std::shared_ptr<updater::Updater>> {
        return updater::SandboxUpdater::create(updater::configured(std::string(shell::kVersion)),
                                               http);
      },
      .current_version = std::string(shell::kVersion),
      .emit = [&shell](std::string_view name,
                       const base::ordered_json& payload) { return shell.emit(name, payload); },
      .runtime = &shell.runtime(),
  });
  shell.manage<UpdateManager>(manager);
  // A build without update settings has nothing to check: the start-up check would only fail,
  // every time. A manual check still answers, with the facility's "not configured" text.
  if (!updater::configured(std::string(shell::kVersion)).updates_configured()) {
    base::log::info(kTarget, "{}", kNoStartupCheckLog);
    return;
  }
  manager->spawn_startup_check();
}

}  // namespace update

}  // namespace zorv_cli_lib
