// "profile_set_connect_mode" and "profile_set_traffic_scope". A profile that is not connected
// only stores the change; the connected one reconnects in the new mode (and gets its old mode
// back when that fails) or switches its scope live in the running core.
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/connection.h"
#include "app/commands/profile_ops.h"
#include "base/log.h"

namespace zorv_cli_lib::commands {

namespace {

using connection::Connected;
using connection::Connecting;
using connection::Disconnecting;
using connection::Failed;

constexpr std::string_view kCodeBusy = "BUSY";
constexpr std::string_view kBusyMessage = "上一次连接还没结束";
constexpr std::string_view kBusyHint = "等它完成，或者先断开。";
constexpr std::string_view kModeLog = "接管方式 profile={} -> {}";
constexpr std::string_view kScopeLog = "流量范围 profile={} -> {}";

AppError busy() {
  return AppError::make(kCodeBusy, std::string(kBusyMessage)).with_hint(std::string(kBusyHint));
}

bool is_busy(const ConnectionSnapshot& snapshot) {
  return std::holds_alternative<Connecting>(snapshot.state) ||
         std::holds_alternative<Disconnecting>(snapshot.state);
}

// The profile runs the current connection; an adopted tunnel (no profile id) counts as it.
bool is_live(const ConnectionSnapshot& snapshot, const std::string& id) {
  const auto* connected = std::get_if<Connected>(&snapshot.state);
  return connected != nullptr && (connected->config_id == id || connected->config_id.empty());
}

// Stores one field of the profile, leaving whatever else changed meanwhile as it is. A profile
// removed meanwhile is not stored again.
template <typename Field, typename Value>
AppResult<void> store_field(AppState& state, const std::string& id, Field field, Value value) {
  std::optional<bool> found = TRY(state.store.modify(id, [&](Profile& profile) {
    if (profile.*field == value) return false;
    profile.*field = value;
    return true;
  }));
  if (!found) return base::fail(profile_gone());
  return {};
}

}  // namespace

AppResult<ConnectionSnapshot> profile_set_connect_mode(shell::Shell& app, AppState& state,
                                                       const std::string& id,
                                                       models::ConnectMode mode) {
  std::optional<Profile> profile = TRY(state.store.get(id));
  if (!profile) return base::fail(profile_gone());
  if (profile->connect_mode == mode) return state.connection->snapshot();
  const ConnectionSnapshot before = state.connection->snapshot();
  if (is_busy(before)) return base::fail(busy());
  const bool live = is_live(before, id);
  const models::ConnectMode old_mode = profile->connect_mode;
  TRY_VOID(store_field(state, id, &Profile::connect_mode, mode));
  emit_profiles(app, state);
  base::log::info(kLogTarget, kModeLog, id, models::log_name(mode));

  if (!live) {
    state.connection->clear_failed();
    return state.connection->snapshot();
  }
  // The old mode comes back when the new one cannot connect; the connection stays down.
  auto roll_back = [&] {
    (void)store_field(state, id, &Profile::connect_mode, old_mode);
    emit_profiles(app, state);
  };
  if (auto down = state.connection->disconnect(); !down) {
    roll_back();
    return base::fail(std::move(down).error());
  }
  auto again = connect_profile(state, id);
  if (!again) {
    roll_back();
    return base::fail(std::move(again).error());
  }
  if (std::holds_alternative<Failed>(again->state)) roll_back();
  return again;
}

AppResult<ConnectionSnapshot> profile_set_traffic_scope(shell::Shell& app, AppState& state,
                                                        const std::string& id,
                                                        models::TrafficScope scope) {
  std::optional<Profile> profile = TRY(state.store.get(id));
  if (!profile) return base::fail(profile_gone());
  if (profile->traffic_scope == scope) return state.connection->snapshot();
  const ConnectionSnapshot before = state.connection->snapshot();
  if (is_busy(before)) return base::fail(busy());
  if (is_live(before, id)) TRY_VOID(state.connection->switch_scope(scope));
  TRY_VOID(store_field(state, id, &Profile::traffic_scope, scope));
  emit_profiles(app, state);
  base::log::info(kLogTarget, kScopeLog, id, models::log_name(scope));
  return state.connection->snapshot();
}

}  // namespace zorv_cli_lib::commands
