// The connection commands ("connect", "disconnect", "connection_status", "switch_node") and
// the routines they share with the tray, the monitors, the start-up connect and the mode
// change: connecting a stored profile, the remembered node of a profile, the active profile's
// configuration.
#include "app/commands/connection.h"

#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/profile_ops.h"
#include "base/log.h"

namespace zorv_cli_lib::commands {

namespace {

using connection::Connected;
using connection::Connecting;
using connection::Failed;

constexpr std::string_view kRememberedLog = "记录当前节点 id={}";
constexpr std::string_view kRememberFailedLog = "记录当前节点失败 id={} code={}";

// The profile whose connection is running or starting, if any.
std::optional<std::string> running_config_id(const ConnectionSnapshot& snapshot) {
  if (const auto* connecting = std::get_if<Connecting>(&snapshot.state)) {
    return connecting->config_id;
  }
  if (const auto* connected = std::get_if<Connected>(&snapshot.state)) return connected->config_id;
  return std::nullopt;
}

}  // namespace

AppError profile_gone() {
  return AppError::not_found(std::string(kProfileGoneMessage)).with_hint(std::string(kRefreshHint));
}

AppError config_missing() {
  return AppError::make(kCodeConfigMissing, std::string(kConfigMissingMessage))
      .with_hint(std::string(kReimportHint));
}

AppResult<ConnectionSnapshot> connect_profile(AppState& state, const std::string& id) {
  std::optional<Profile> profile = TRY(state.store.get(id));
  if (!profile) return base::fail(profile_gone());
  std::optional<std::string> raw = TRY(state.store.read_raw(id));
  if (!raw) return base::fail(config_missing());
  prepare_selected_node_for_connect(state, id, *profile, *raw);
  auto connected = state.connection->connect(*profile, *raw);
  if (!connected) {
    // A failure on the way is an answer, the "failed" snapshot; only refusals that left the
    // state alone (busy, shutting down) are errors.
    ConnectionSnapshot now = state.connection->snapshot();
    if (std::holds_alternative<Failed>(now.state)) return now;
    return base::fail(std::move(connected).error());
  }
  if (std::holds_alternative<Connected>(connected->state)) {
    remember_node(state.store, id, connected->selected_node);
  }
  return connected;
}

AppResult<ConnectionSnapshot> connect_active(AppState& state) {
  std::optional<std::string> active = TRY(state.store.active_id());
  if (!active) {
    return base::fail(
        AppError::not_found(std::string(kNoActiveMessage)).with_hint(std::string(kNoActiveHint)));
  }
  return connect_profile(state, *active);
}

void prepare_selected_node_for_connect(AppState& state, const std::string& id,
                                       const Profile& profile, const std::string& raw) {
  // The running or starting connection of this profile keeps its node.
  if (running_config_id(state.connection->snapshot()) == id) return;
  std::optional<std::string> choice;
  if (profile.current_node) {
    for (const std::string& tag : connection::config_node_tags(raw)) {
      if (tag == *profile.current_node) choice = tag;
    }
  }
  // A remembered node the configuration no longer has is cleared: the manager picks.
  state.connection->set_selected_node(std::move(choice));
}

void remember_node(const store::Store& store, const std::string& id,
                   const std::optional<std::string>& node) {
  if (!node) return;
  AppResult<void> written;
  {
    std::lock_guard lock(store.lock());
    auto file = store.read_file();
    if (!file) {
      written = base::fail(std::move(file).error());
    } else {
      auto it = std::find_if(file->profiles.begin(), file->profiles.end(),
                             [&](const Profile& p) { return p.id == id; });
      if (it == file->profiles.end() || it->current_node == node) return;
      it->current_node = *node;
      written = store.write_file(*file);
    }
  }
  if (written) {
    base::log::info(kLogTarget, kRememberedLog, id);
  } else {
    base::log::warn(kLogTarget, kRememberFailedLog, id, written.error().code);
  }
}

std::optional<connection::ActiveProfile> active_profile_raw(const store::Store& store) {
  auto file = store.read_file();
  if (!file || !file->active_id) return std::nullopt;
  auto raw = store.read_raw(*file->active_id);
  if (!raw || !*raw) return std::nullopt;
  return connection::ActiveProfile{*file->active_id, std::move(**raw)};
}

std::optional<connection::ActiveProfile> active_profile_raw(AppState& state) {
  return active_profile_raw(state.store);
}

AppResult<ConnectionSnapshot> connect(shell::Shell&, AppState& state, const std::string& id) {
  return connect_profile(state, id);
}

AppResult<ConnectionSnapshot> disconnect(shell::Shell&, AppState& state) {
  return state.connection->disconnect();
}

AppResult<ConnectionSnapshot> connection_status(AppState& state) {
  store::Store store = state.store;
  std::shared_ptr<connection::ConnectionManager> manager = state.connection;
  // The status is answered whatever became of the reconcile.
  (void)state.runtime->run_blocking(
      [store, manager] { manager->reconcile(active_profile_raw(store)); });
  return state.connection->snapshot();
}

AppResult<ConnectionSnapshot> switch_node(shell::Shell&, AppState& state, const std::string& tag,
                                          const std::string& id) {
  // A running connection decides which configuration the tag must belong to. An adopted
  // tunnel carries no profile id: the profile named by the caller stands for it.
  std::optional<std::string> running = running_config_id(state.connection->snapshot());
  const std::string profile_id = running && !running->empty() ? *running : id;
  return switch_node_for(state, profile_id, tag);
}

AppResult<ConnectionSnapshot> switch_node_for(AppState& state, const std::string& id,
                                              const std::string& tag) {
  std::optional<std::string> raw = TRY(state.store.read_raw(id));
  const auto tags = raw ? connection::config_node_tags(*raw) : std::vector<std::string>{};
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
    return base::fail(AppError::make(kCodeNodeNotFound, std::string(kNodeNotFoundMessage))
                          .with_hint(std::string(kNodeNotFoundHint)));
  }
  ConnectionSnapshot switched = TRY(state.connection->switch_node(tag));
  remember_node(state.store, id, switched.selected_node);
  return switched;
}

}  // namespace zorv_cli_lib::commands
