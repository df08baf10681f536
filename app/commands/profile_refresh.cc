// Subscription refresh with its recorded outcome, and link editing. Both hold the profile
// lock for their whole run. Record updates go through `Store::modify`, which changes only the
// fields they own under the store's lock: a rename or mode change made during the download
// is kept, and a profile removed meanwhile is not brought back.
#include <fmt/format.h>

#include <algorithm>

#include "app/commands/commands.h"
#include "app/commands/events.h"
#include "app/commands/profile_ops.h"
#include "base/log.h"
#include "base/utf8.h"

namespace zorv_cli_lib::commands {

namespace {

// Stored as the sync_error of a profile whose link is missing from the secret store.
constexpr std::string_view kNoLinkText = "这台机器上读不到这条订阅的链接；重新粘贴一次可恢复";

AppError gone() {
  return AppError::not_found(std::string(store::kProfileGoneMessage)).with_hint("刷新列表。");
}

// Turns a missing record into NOT_FOUND, while a failure of the store itself passes through TRY
// unchanged. Both refresh and edit_url call it before the download and again after it.
AppResult<models::Profile> read_profile(AppState& state, const std::string& id) {
  auto profile = TRY(state.store.get(id));
  if (!profile) return base::fail(gone());
  return std::move(*profile);
}

// Applies `change` to the stored profile under the store's lock and returns the result;
// nothing when the profile is gone.
AppResult<std::optional<models::Profile>> modify_stored(
    AppState& state, const std::string& id, const std::function<void(models::Profile&)>& change) {
  models::Profile result;
  auto changed = TRY(state.store.modify(id, [&](models::Profile& profile) {
    change(profile);
    // Copied inside the callback, so the caller gets what this change left under the lock, not a
    // later read that another writer may have altered.
    result = profile;
    return true;
  }));
  // `changed` is an optional bool: empty means that no profile has this id. The callback returns
  // true on its one path, so the bool itself needs no look.
  if (!changed) return std::optional<models::Profile>();
  return std::optional<models::Profile>(std::move(result));
}

AppResult<models::Profile> update(AppState& state, const std::string& id,
                                  const std::function<void(models::Profile&)>& change) {
  auto updated = TRY(modify_stored(state, id, change));
  if (!updated) return base::fail(gone());
  return std::move(*updated);
}

// Records what a refresh or an edit wrote in the profile's folder (and, for an edit, the
// link). The profile may have been removed after the last look at the list, while those
// writes made its folder and link again, which nothing would ever read or delete: they then
// go as the removal took them.
AppResult<models::Profile> record_written(AppState& state, const std::string& id, bool link_written,
                                          const std::function<void(models::Profile&)>& change) {
  auto updated = TRY(modify_stored(state, id, change));
  if (updated) return std::move(*updated);
  // A refresh stores no link, so there is one to take back after an edit alone. The folder goes in
  // both cases, and the result of that removal is ignored because the caller gets NOT_FOUND either
  // way.
  if (link_written) secret_delete(state, id);
  (void)state.store.remove(id);
  return base::fail(gone());
}

// The sizes compared are in bytes; equal sizes mean that the prefix is the whole text and nothing
// was cut. Otherwise the ellipsis comes on top of kSyncErrorMaxChars.
std::string cut_sync_error(std::string text) {
  std::string_view head = base::utf8_prefix(text, kSyncErrorMaxChars);
  if (head.size() == text.size()) return text;
  return std::string(head) + "…";
}

}  // namespace

// Records a refresh that brought no new configuration. last_synced_at, node_count and kernel_check
// keep the values of the last success, as the old files are still in place. Just the id of the
// passed profile is used; the other fields come from the stored record.
AppResult<models::Profile> mark_sync(AppState& state, const models::Profile& profile,
                                     models::SyncState sync_state,
                                     std::optional<std::string> error) {
  std::optional<std::string> text;
  if (error) text = cut_sync_error(std::move(*error));
  return update(state, profile.id, [&](models::Profile& stored) {
    stored.sync_state = sync_state;
    stored.sync_error = text;
  });
}

// Returns an error for an unknown id, a file import or a failing store or secret store. Problems
// with the link, the server or the content are recorded through mark_sync and returned as a value,
// so callers have to look at sync_state as well. Files are written after prepare has accepted the
// download, so rejected content leaves the old configuration in place.
AppResult<models::Profile> refresh(AppState& state, const std::string& id) {
  auto guard = state.profile_lock.lock();
  auto profile = TRY(read_profile(state, id));
  if (std::holds_alternative<models::FileSource>(profile.source)) {
    return base::fail(AppError::make("INVALID_ARGUMENT", "文件导入的配置不参与同步")
                          .with_hint("要换内容就重新导入一份文件。"));
  }
  auto stored_link = TRY(secret_get(state, id));
  if (!stored_link) {
    return mark_sync(state, profile, models::SyncState::kFailed, std::string(kNoLinkText));
  }
  auto link = subscription_url::SubscriptionUrl::parse(*stored_link);
  if (!link) {
    return mark_sync(state, profile, models::SyncState::kUnauthorized,
                     link.error().message + " " + link.error().hint);
  }
  auto outcome = fetch::fetch_profile(state.http, *link);
  if (std::holds_alternative<fetch::Unauthorized>(outcome)) {
    return mark_sync(state, profile, models::SyncState::kUnauthorized,
                     "链接已失效，回主客户端重新复制");
  }
  if (std::holds_alternative<fetch::Forbidden>(outcome)) {
    return mark_sync(state, profile, models::SyncState::kFailed, "账户不可用");
  }
  if (const auto* limited = std::get_if<fetch::RateLimited>(&outcome)) {
    return mark_sync(state, profile, models::SyncState::kFailed,
                     limited->retry_after
                         ? fmt::format("请求太频繁，{} 秒后再试", *limited->retry_after)
                         : std::string("请求太频繁，稍后再试"));
  }
  if (const auto* failed = std::get_if<fetch::Failed>(&outcome)) {
    return mark_sync(state, profile, models::SyncState::kFailed, failed->message);
  }
  // std::get throws if the outcome holds another type, so the branches above have to cover the
  // outcomes other than Ok. A new outcome type needs its own branch before this line.
  const auto& text = std::get<fetch::Ok>(outcome).text;
  auto prepared = prepare(state, text);
  if (!prepared) {
    return mark_sync(state, profile, models::SyncState::kFailed,
                     prepared.error().message + " " + prepared.error().reason);
  }
  // A profile removed during the download ends here with NOT_FOUND, before its folder is written.
  // A removal after this look is left to record_written.
  TRY(read_profile(state, id));
  TRY_VOID(write_prepared_files(state.store, id, *prepared, ""));
  // A chosen node that the new configuration lacks stays in the record, unlike in edit_url;
  // profile_detail then shows the default node.
  return record_written(state, id, false, [&](models::Profile& stored) {
    stored.last_synced_at = now_millis();
    stored.sync_state = models::SyncState::kOk;
    stored.sync_error = std::nullopt;
    stored.kernel_check = prepared->kernel_check;
    stored.node_count = prepared->nodes.size();
  });
}

// Unlike in refresh, a bad link, a failed download or rejected content comes back as an error,
// with the record, link and files as they were. Writing starts once the new link has delivered a
// configuration that prepare accepts.
AppResult<models::Profile> edit_url(AppState& state, const std::string& id,
                                    std::string_view raw_link) {
  auto guard = state.profile_lock.lock();
  auto profile = TRY(read_profile(state, id));
  if (std::holds_alternative<models::FileSource>(profile.source)) {
    return base::fail(AppError::make("INVALID_ARGUMENT", "文件导入的配置没有订阅链接")
                          .with_hint("本地文件要换内容就删掉重新导入一份。"));
  }
  auto link = TRY(subscription_url::SubscriptionUrl::parse(raw_link));
  auto outcome = fetch::fetch_profile(state.http, link);
  auto* downloaded = std::get_if<fetch::Ok>(&outcome);
  if (downloaded == nullptr) return base::fail(fetch_error(outcome));
  auto prepared = TRY(prepare(state, downloaded->text));
  TRY(read_profile(state, id));
  TRY_VOID(secret_set(state, id, link.url.href()));
  TRY_VOID(write_prepared_files(state.store, id, prepared, ""));
  auto updated = TRY(record_written(state, id, true, [&](models::Profile& stored) {
    // With node-3 chosen and a new configuration holding node-1 and node-2, no tag matches and the
    // choice is cleared. A tag that is still present is kept.
    if (stored.current_node && std::none_of(prepared.nodes.begin(), prepared.nodes.end(),
                                            [&](const models::NodeBrief& node) {
                                              return node.tag == *stored.current_node;
                                            })) {
      stored.current_node = std::nullopt;
    }
    stored.source = models::SubscriptionSource{link.host()};
    stored.node_count = prepared.nodes.size();
    stored.last_synced_at = now_millis();
    stored.sync_state = models::SyncState::kOk;
    stored.sync_error = std::nullopt;
    stored.kernel_check = prepared.kernel_check;
  }));
  // The edit is already recorded at this point, so a failed fingerprint write is logged and the
  // edit still counts as done.
  if (auto written = state.store.write_source_hash(id, subscription_fingerprint(link)); !written) {
    base::log::warn(kLogTarget, "写入订阅指纹失败 code={}", written.error().code);
  }
  return updated;
}

// A recorded sync failure is a value here, so it emits sync-changed like a success does; an error
// emits nothing.
AppResult<Profile> profile_refresh(shell::Shell& app, AppState& state, const std::string& id) {
  auto refreshed = refresh(state, id);
  if (!refreshed) {
    base::log::warn(kLogTarget, "刷新订阅失败 profile={} code={}", id, refreshed.error().code);
    return refreshed;
  }
  base::log::info(kLogTarget, "刷新订阅 profile={} nodes={}", id, refreshed->node_count);
  (void)app.emit(events::kSyncChanged, models::to_json(*refreshed));
  return refreshed;
}

// Emits profiles-changed after a failure as well, once edit_url has returned and let go of the
// profile lock.
AppResult<Profile> profile_edit_url(shell::Shell& app, AppState& state, const std::string& id,
                                    const std::string& url) {
  auto edited = edit_url(state, id, url);
  if (edited) {
    base::log::info(kLogTarget, "编辑订阅链接 profile={} nodes={}", id, edited->node_count);
  } else {
    base::log::warn(kLogTarget, "编辑订阅链接失败 profile={} code={}", id, edited.error().code);
  }
  emit_profiles(app, state);
  return edited;
}

}  // namespace zorv_cli_lib::commands
