// The profile pipeline behind the profile commands, the subscription sync and the start-up
// re-check: preparing a configuration (parse, structural check, preview assembly, check by
// the proxy core in "staging"), committing it as a profile, the refresh and its recorded
// outcome, link editing, the duplicate fingerprints, the secret-store calls and the
// "profiles-changed" event. Every operation may block (files, the core check, downloads, the
// secret store) and runs on a task thread, except the few the direct commands use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/error.h"
#include "app/profiles/assemble.h"
#include "app/profiles/fetch.h"
#include "app/profiles/models.h"
#include "app/profiles/secrets.h"
#include "app/profiles/store.h"
#include "app/profiles/subscription_url.h"
#include "app/shell/shell.h"
#include "app/shell/state.h"
#include "base/json.h"

namespace zorv_cli_lib::commands {

inline constexpr std::string_view kLogTarget = "zorv_cli_lib::commands";
inline constexpr std::size_t kImportFileLimit = 524288;
inline constexpr std::size_t kNameMaxChars = 60;
inline constexpr std::size_t kSyncErrorMaxChars = 200;
inline constexpr std::string_view kSubscriptionName = "Zorv";
inline constexpr std::string_view kDefaultFileName = "本地配置";
inline constexpr std::string_view kStagingDir = "staging";

// The payload of "profiles-changed".
struct ProfilesChanged {
  std::optional<std::string> active_id;
  base::ordered_json to_json() const;
};

// A configuration text parsed, checked, assembled in preview and checked by the core.
// The default constructor cannot throw: a null json member is made without allocating, and
// the throw clang-tidy finds behind json's noexcept constructor is never reached for null.
struct Prepared {  // NOLINT(bugprone-exception-escape)
  std::vector<models::NodeBrief> nodes;
  base::json raw;
  std::optional<base::json> runtime;
  models::KernelCheck kernel_check = models::KernelCheck::kUnavailable;
};

// --- pieces ---
AppResult<Prepared> prepare(AppState& state, std::string_view text);
AppResult<models::Profile> commit(const store::Store& store, const std::string& id,
                                  const Prepared& prepared, std::string name,
                                  models::ProfileSource source, models::SyncState sync_state,
                                  std::optional<std::int64_t> last_synced_at,
                                  std::optional<std::string> sync_error);
// Writes the prepared raw configuration (compact, keys sorted) as "profile.json" and the
// runtime configuration as "runtime.json" (deleted when there is none). A serializer failure
// is "INTERNAL" with `serialize_prefix` before its text.
AppResult<void> write_prepared_files(const store::Store& store, const std::string& id,
                                     const Prepared& prepared, std::string_view serialize_prefix);
// The trimmed path and the file's text; refused by its size before it is read.
AppResult<std::pair<std::string, std::string>> read_import_file(std::string_view path);
AppResult<std::string> validate_name(std::string_view name);
std::string content_hash(std::string_view bytes);
std::string subscription_fingerprint(const subscription_url::SubscriptionUrl& link);
std::int64_t now_millis();
assemble::AssembleOptions preview_params();
AppError fetch_error(const fetch::FetchOutcome& outcome);
AppResult<void> secret_set(AppState& state, const std::string& key, const std::string& value);
void secret_delete(AppState& state, const std::string& key);
AppResult<std::optional<std::string>> secret_get(AppState& state, const std::string& key);
// Emits "profiles-changed" with the active id (null when the list cannot be read). Never
// fails.
void emit_profiles(shell::Shell& app, AppState& state);

// --- pipelines ---
AppResult<models::Profile> import_url(AppState& state, std::string_view link);
AppResult<models::Profile> import_file(AppState& state, std::string_view path);
AppResult<std::optional<models::Profile>> find_duplicate_url(AppState& state,
                                                             std::string_view link);
AppResult<std::optional<models::Profile>> find_duplicate_file(AppState& state,
                                                              std::string_view path);
// Downloads the profile's stored link again. Problems of the link, the network, the provider
// or the content are recorded on the profile (the call then succeeds); an error means the
// refresh could not start or could not store its result. Holds the profile lock throughout.
AppResult<models::Profile> refresh(AppState& state, const std::string& id);
// Records a refresh outcome on the stored profile (the text cut to 200 characters + "…").
AppResult<models::Profile> mark_sync(AppState& state, const models::Profile& profile,
                                     models::SyncState sync_state,
                                     std::optional<std::string> error);
AppResult<models::Profile> edit_url(AppState& state, const std::string& id, std::string_view link);
AppResult<models::ProfileDetail> detail(AppState& state, const std::string& id);
AppResult<models::Profile> rename(AppState& state, const std::string& id, std::string_view name);
AppResult<void> remove(AppState& state, const std::string& id);

}  // namespace zorv_cli_lib::commands
