// The bodies of the 27 commands the front end invokes, and the operations other modules call
// on the command layer. Each body takes the application handle and/or the shared state first
// and then its JSON arguments in the order of the command table; the dispatcher
// (dispatcher.h) reads the arguments and encodes the answer. Bodies are defined by topic, one
// file group each: profile_*.cc here; the connection, node-test, mode-and-scope, settings and
// update bodies each in their own file (a *_pending.cc file that refuses the command stands
// in for a group until its module takes its place). Task bodies run on the run time's task
// pool and may block; direct bodies answer quickly on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/error.h"
#include "app/connection/manager.h"
#include "app/connection/speed.h"
#include "app/connection/state.h"
#include "app/profiles/models.h"
#include "app/shell/shell.h"
#include "app/shell/state.h"
#include "base/json.h"

namespace zorv_cli_lib::commands {

using connection::ConnectionSnapshot;
using models::Profile;
using models::ProfileDetail;

// --- profiles: queries, selection, rename, removal (direct except profile_remove) ---
AppResult<std::vector<Profile>> profiles_list(AppState& state);
AppResult<std::optional<std::string>> profiles_active(AppState& state);
AppResult<void> profile_select(shell::Shell& app, AppState& state, const std::string& id);
AppResult<ProfileDetail> profile_detail(AppState& state, const std::string& id);
AppResult<Profile> profile_rename(shell::Shell& app, AppState& state, const std::string& id,
                                  const std::string& name);
AppResult<void> profile_remove(shell::Shell& app, AppState& state, const std::string& id);

// --- profiles: import and duplicates ---
AppResult<std::optional<Profile>> profile_find_duplicate_url(AppState& state,
                                                             const std::string& url);
AppResult<std::optional<Profile>> profile_find_duplicate_file(AppState& state,
                                                              const std::string& path);
AppResult<Profile> profile_import_url(shell::Shell& app, AppState& state, const std::string& url);
AppResult<Profile> profile_import_file(shell::Shell& app, AppState& state, const std::string& path);

// --- profiles: refresh and link editing (tasks) ---
AppResult<Profile> profile_refresh(shell::Shell& app, AppState& state, const std::string& id);
AppResult<Profile> profile_edit_url(shell::Shell& app, AppState& state, const std::string& id,
                                    const std::string& url);

// --- mode and scope (tasks) ---
AppResult<ConnectionSnapshot> profile_set_traffic_scope(shell::Shell& app, AppState& state,
                                                        const std::string& id,
                                                        models::TrafficScope scope);
AppResult<ConnectionSnapshot> profile_set_connect_mode(shell::Shell& app, AppState& state,
                                                       const std::string& id,
                                                       models::ConnectMode mode);

// --- node tests (task) ---
AppResult<std::vector<speed::NodeDelay>> nodes_test(AppState& state, const std::string& id);

// --- connection (tasks) ---
AppResult<ConnectionSnapshot> connect(shell::Shell& app, AppState& state, const std::string& id);
AppResult<ConnectionSnapshot> disconnect(shell::Shell& app, AppState& state);
AppResult<ConnectionSnapshot> connection_status(AppState& state);
AppResult<ConnectionSnapshot> switch_node(shell::Shell& app, AppState& state,
                                          const std::string& tag, const std::string& id);

// Connects the active profile, or one profile; used by the tray, the wake monitor and the
// start-up connect. Block.
AppResult<ConnectionSnapshot> connect_active(AppState& state);
AppResult<ConnectionSnapshot> connect_profile(AppState& state, const std::string& id);
// The active profile's id and raw configuration, for the health monitor; nothing when there
// is none or on any error. Blocks (file reads).
std::optional<connection::ActiveProfile> active_profile_raw(AppState& state);

}  // namespace zorv_cli_lib::commands

namespace zorv_cli_lib::settings {
// SettingsInfo {"version","identifier","autostart","auto_connect","helper_status"}.
AppResult<base::ordered_json> settings_get(shell::Shell& app, AppState& state);
AppResult<void> settings_set_autostart(shell::Shell& app, bool enabled);
AppResult<void> settings_set_auto_connect(AppState& state, bool enabled);
AppResult<void> settings_open_login_items();
// AppInfo {"name","version"}.
base::ordered_json app_info();
}  // namespace zorv_cli_lib::settings

namespace zorv_cli_lib::update {
// The update snapshot; direct.
AppResult<base::ordered_json> app_update_status(shell::Shell& app);
AppResult<base::ordered_json> app_update_check(shell::Shell& app, bool manual);
// Rejects with a plain text ("UPDATE_NOT_READY" when no downloaded update is ready).
base::Result<void, std::string> app_update_install(shell::Shell& app);
}  // namespace zorv_cli_lib::update
