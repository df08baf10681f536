// The small commands around the stored list: list, active, select, detail, rename, remove.
#include <fmt/format.h>

#include <algorithm>

#include "app/commands/commands.h"
#include "app/commands/profile_ops.h"
#include "base/utf8.h"

namespace zorv_cli_lib::commands {

namespace {

AppError gone() {
  return AppError::not_found(std::string(store::kProfileGoneMessage)).with_hint("刷新列表。");
}

// Falls back step by step for files: the picked file's name, then the last part of the stored
// path, then a fixed text. With an empty name, "profiles/x/profile.json" gives "profile.json".
std::string source_label(const models::Profile& profile) {
  if (const auto* subscription = std::get_if<models::SubscriptionSource>(&profile.source)) {
    return subscription->host;
  }
  const auto& file = std::get<models::FileSource>(profile.source);
  if (!file.name.empty()) return file.name;
  std::string last = base::lossy_utf8(std::filesystem::path(file.path).filename().string());
  if (!last.empty()) return last;
  return "本地文件";
}

}  // namespace

// Besides collecting the details, this may set the connection's selected node, so it is not a pure
// read. A profile without a stored raw file still succeeds, with no nodes and no default; one that
// does not parse is an error.
AppResult<models::ProfileDetail> detail(AppState& state, const std::string& id) {
  auto profile = TRY(state.store.get(id));
  if (!profile) return base::fail(gone());
  auto raw = TRY(state.store.read_raw(id));
  models::ProfileDetail result;
  std::optional<std::string> default_node;
  if (raw) {
    auto config = assemble::parse(*raw);
    if (!config) {
      return base::fail(AppError::make("CONFIG_INVALID", "这份配置读不出来")
                            .with_reason(config.error().message)
                            .with_hint("重新导入这份配置。"));
    }
    result.nodes = assemble::nodes_of(*config);
    result.scope_supported = assemble::scope_support(*config);
    default_node = assemble::default_node(*config);
  }
  const auto& current = profile->current_node;
  // The remembered node may no longer exist in the configuration. It counts only if its tag is
  // still listed, otherwise the default node is taken.
  bool current_known =
      current && std::any_of(result.nodes.begin(), result.nodes.end(),
                             [&](const models::NodeBrief& node) { return node.tag == *current; });
  result.selected_node = current_known ? current : default_node;
  auto snapshot = state.connection->snapshot();
  // While a connection is being made or is up, its selected node is left alone; opening the
  // details must not change it.
  if (!std::holds_alternative<connection::Connecting>(snapshot.state) &&
      !std::holds_alternative<connection::Connected>(snapshot.state)) {
    state.connection->set_selected_node(result.selected_node);
  }
  // Has to come before the next line, which moves the profile away.
  result.source_label = source_label(*profile);
  result.profile = std::move(*profile);
  return result;
}

// Existence is checked before the name, so an unknown id reports the missing profile even if the
// name is invalid too.
AppResult<models::Profile> rename(AppState& state, const std::string& id, std::string_view name) {
  auto profile = TRY(state.store.get(id));
  if (!profile) return base::fail(gone());
  auto trimmed = TRY(validate_name(name));
  // Only the name changes, under the store's lock: a refresh or mode change that lands
  // between the read and the write is kept, and a removed profile stays removed.
  models::Profile result;
  // The copy is taken inside the callback, so the caller gets the record as it was at the change,
  // not the one read earlier.
  auto changed = TRY(state.store.modify(id, [&](models::Profile& stored) {
    stored.name = trimmed;
    result = stored;
    return true;
  }));
  if (!changed) return base::fail(gone());
  return result;
}

// The link is deleted only once the store has removed the profile; if that fails, the profile
// keeps its link.
AppResult<void> remove(AppState& state, const std::string& id) {
  TRY_VOID(state.store.remove(id));
  secret_delete(state, id);
  return {};
}

AppResult<std::vector<Profile>> profiles_list(AppState& state) {
  auto file = TRY(state.store.read_file());
  return std::move(file.profiles);
}

AppResult<std::optional<std::string>> profiles_active(AppState& state) {
  auto file = TRY(state.store.read_file());
  return std::move(file.active_id);
}

// A failed selection returns before the event, so listeners hear only of stored changes.
AppResult<void> profile_select(shell::Shell& app, AppState& state, const std::string& id) {
  TRY_VOID(state.store.set_active(id));
  emit_profiles(app, state);
  return {};
}

AppResult<ProfileDetail> profile_detail(AppState& state, const std::string& id) {
  return detail(state, id);
}

AppResult<Profile> profile_rename(shell::Shell& app, AppState& state, const std::string& id,
                                  const std::string& name) {
  auto renamed = TRY(rename(state, id, name));
  emit_profiles(app, state);
  return renamed;
}

// The event comes last because emit_profiles() reads the list again and should see it without this
// profile.
AppResult<void> profile_remove(shell::Shell& app, AppState& state, const std::string& id) {
  TRY_VOID(remove(state, id));
  emit_profiles(app, state);
  return {};
}

}  // namespace zorv_cli_lib::commands
