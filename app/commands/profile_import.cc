// Import from a subscription link or a local file, and the two duplicate queries.
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/commands/profile_ops.h"
#include "base/log.h"
#include "base/utf8.h"

namespace zorv_cli_lib::commands {

namespace {

// A failed write is only logged and the import still counts. The cost is that a later duplicate
// query may not recognise this profile.
void write_fingerprint(AppState& state, const std::string& id, const std::string& text) {
  if (auto written = state.store.write_source_hash(id, text); !written) {
    base::log::warn(kLogTarget, "写入导入指纹失败 code={}", written.error().code);
  }
}

}  // namespace

// Parsing, download and preparation come before the secret and the commit, so a failure in any of
// them returns without cleanup.
AppResult<models::Profile> import_url(AppState& state, std::string_view raw_link) {
  auto link = TRY(subscription_url::SubscriptionUrl::parse(raw_link));
  auto outcome = fetch::fetch_profile(state.http, link);
  auto* downloaded = std::get_if<fetch::Ok>(&outcome);
  if (downloaded == nullptr) return base::fail(fetch_error(outcome));
  std::string id = store::new_id();
  auto prepared = TRY(prepare(state, downloaded->text));
  // The full link is kept as a secret under the new id, while the profile records only its host.
  // Storing it first means that no profile is committed without its link.
  TRY_VOID(secret_set(state, id, link.url.href()));
  auto committed = commit(state.store, id, prepared, std::string(kSubscriptionName),
                          models::SubscriptionSource{link.host()}, models::SyncState::kOk,
                          now_millis(), std::nullopt);
  if (!committed) {
    // Undoes both steps under this id. The result of the removal is dropped so that the caller
    // sees the commit's error, not one from the cleanup.
    secret_delete(state, id);
    (void)state.store.remove(id);
    return base::fail(committed.error());
  }
  write_fingerprint(state, id, subscription_fingerprint(link));
  return committed;
}

AppResult<models::Profile> import_file(AppState& state, std::string_view raw_path) {
  // The text is read once and used for both the stored profile and the hash, so the two describe
  // the same content even if the file changes meanwhile.
  auto [path, text] = TRY(read_import_file(raw_path));
  std::filesystem::path picked(path);
  // File names need not be valid UTF-8, so both parts are converted before they are stored. For
  // "home.json" the source keeps "home.json" and the profile is named "home".
  std::string file_name = base::lossy_utf8(picked.filename().string());
  std::string stem = base::lossy_utf8(picked.stem().string());
  // A path ending in a separator has no stem. A name like ".json" does not come here, since its
  // stem is the whole name.
  if (stem.empty()) stem = std::string(kDefaultFileName);
  auto name = TRY(validate_name(stem));
  std::string id = store::new_id();
  auto prepared = TRY(prepare(state, text));
  models::FileSource source{"profiles/" + id + "/profile.json", std::move(file_name)};
  // Unlike a link import, which records kOk and the current time, a file has never been synced and
  // gets no time.
  auto committed = commit(state.store, id, prepared, std::move(name), std::move(source),
                          models::SyncState::kNever, std::nullopt, std::nullopt);
  if (!committed) {
    (void)state.store.remove(id);
    return base::fail(committed.error());
  }
  write_fingerprint(state, id, content_hash(text));
  return committed;
}

AppResult<std::optional<models::Profile>> find_duplicate_url(AppState& state,
                                                             std::string_view raw_link) {
  auto link = TRY(subscription_url::SubscriptionUrl::parse(raw_link));
  // Uses the same function as the import, so the result can be compared directly with the stored
  // value.
  std::string fingerprint = subscription_fingerprint(link);
  auto file = TRY(state.store.read_file());
  for (auto& profile : file.profiles) {
    // Both kinds of profile keep their fingerprint through the same store call, so the other kind
    // is skipped before comparing.
    if (!std::holds_alternative<models::SubscriptionSource>(profile.source)) continue;
    if (state.store.source_hash(profile.id) == fingerprint) return std::move(profile);
  }
  return std::nullopt;
}

AppResult<std::optional<models::Profile>> find_duplicate_file(AppState& state,
                                                              std::string_view raw_path) {
  // Duplicates are matched by content, so a renamed copy is still found. An unreadable file is an
  // error, not an empty result.
  auto [path, text] = TRY(read_import_file(raw_path));
  std::string hash = content_hash(text);
  auto file = TRY(state.store.read_file());
  for (auto& profile : file.profiles) {
    if (!std::holds_alternative<models::FileSource>(profile.source)) continue;
    if (state.store.source_hash(profile.id) == hash) return std::move(profile);
  }
  return std::nullopt;
}

AppResult<std::optional<Profile>> profile_find_duplicate_url(AppState& state,
                                                             const std::string& url) {
  return find_duplicate_url(state, url);
}

AppResult<std::optional<Profile>> profile_find_duplicate_file(AppState& state,
                                                              const std::string& path) {
  return find_duplicate_file(state, path);
}

AppResult<Profile> profile_import_url(shell::Shell& app, AppState& state, const std::string& url) {
  auto imported = import_url(state, url);
  if (!imported) {
    base::log::warn(kLogTarget, "导入订阅失败 code={}", imported.error().code);
    return imported;
  }
  base::log::info(kLogTarget, "导入订阅 profile={} nodes={}", imported->id, imported->node_count);
  // Reached only after a successful import, so a failed one announces no change to the profiles.
  emit_profiles(app, state);
  return imported;
}

AppResult<Profile> profile_import_file(shell::Shell& app, AppState& state,
                                       const std::string& path) {
  auto imported = import_file(state, path);
  if (!imported) {
    base::log::warn(kLogTarget, "导入文件失败 code={}", imported.error().code);
    return imported;
  }
  base::log::info(kLogTarget, "导入文件 profile={} nodes={}", imported->id, imported->node_count);
  emit_profiles(app, state);
  return imported;
}

}  // namespace zorv_cli_lib::commands
