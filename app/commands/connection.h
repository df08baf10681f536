// The routines of the connection commands that other parts of the application share: the
// connect of one stored profile and of the active one (tray, monitors, start-up connect, mode
// change), the node a profile remembers across connections, and the active profile's
// configuration (health monitor, status). Every function blocks (store files, the connection
// manager) and may run on any task thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/error.h"
#include "app/connection/manager.h"
#include "app/profiles/models.h"
#include "app/profiles/store.h"
#include "app/shell/state.h"

namespace zorv_cli_lib::commands {

inline constexpr std::string_view kCodeConfigMissing = "CONFIG_MISSING";
inline constexpr std::string_view kCodeNodeNotFound = "NODE_NOT_FOUND";
inline constexpr std::string_view kProfileGoneMessage = "这套配置已经不存在了";
inline constexpr std::string_view kRefreshHint = "刷新列表。";
inline constexpr std::string_view kConfigMissingMessage = "找不到这套配置的内容";
inline constexpr std::string_view kReimportHint = "重新导入一次。";
inline constexpr std::string_view kNoActiveMessage = "还没有选中配置";
inline constexpr std::string_view kNoActiveHint = "打开主界面，选一套配置再连接。";
inline constexpr std::string_view kNodeNotFoundMessage = "这套配置里没有这个节点";
inline constexpr std::string_view kNodeNotFoundHint = "刷新配置后重新选择。";

// "NOT_FOUND" for a profile id that is not stored, "CONFIG_MISSING" for a profile without
// its configuration: the records of the connection, node-test and mode commands.
AppError profile_gone();
AppError config_missing();

// Sets the manager's node for the next connect of the profile: its remembered node when the
// configuration still has it, else none; a running or starting connection of the same
// profile keeps its node.
void prepare_selected_node_for_connect(AppState& state, const std::string& id,
                                       const models::Profile& profile, const std::string& raw);
// Stores `node` as the profile's remembered node; failures are only logged.
void remember_node(const store::Store& store, const std::string& id,
                   const std::optional<std::string>& node);
// The active profile's id and raw configuration; nothing on any problem.
std::optional<connection::ActiveProfile> active_profile_raw(const store::Store& store);
// "switch_node" for a known profile: the tag must be one of its nodes.
AppResult<connection::ConnectionSnapshot> switch_node_for(AppState& state, const std::string& id,
                                                          const std::string& tag);

}  // namespace zorv_cli_lib::commands
