/*
 * Walks the stored profiles and lets the core check those whose earlier check was unavailable,
 * marking the ones that pass. The list is read once without the profile lock; a candidate is read
 * again under that lock and changed through Store::modify. A problem with one profile skips it and
 * the walk goes on.
 */
#include "app/commands/recheck.h"

#include <fmt/format.h>

#include <system_error>

#include "app/commands/events.h"
#include "app/commands/profile_ops.h"
#include "app/connection/kernel_check.h"
#include "app/shell/state.h"
#include "base/log.h"

namespace zorv_cli_lib::commands {

namespace {

constexpr std::string_view kListUnreadableLog = "补检内核时读配置列表失败 code={}";
constexpr std::string_view kWriteBackFailedLog = "补检内核后写回失败 id={} code={}";
constexpr std::string_view kRuntimeFile = "runtime.json";

bool needs_check(const models::Profile& profile) {
  return profile.kernel_check == models::KernelCheck::kUnavailable && profile.node_count != 0;
}

}  // namespace

void recheck_unchecked_profiles(shell::Shell& app) {
  auto state = app.try_state<AppState>();
  if (!state) return;
  auto file = state->store.read_file();
  if (!file) {
    base::log::warn(kLogTarget, kListUnreadableLog, file.error().code);
    return;
  }
  bool changed = false;
  for (const models::Profile& listed : file->profiles) {
    if (!needs_check(listed)) continue;
    // A refresh or a link edit of the same profile waits, and so does this for them.
    base::AsyncLock::Guard guard = state->profile_lock.lock();
    // The listed copy may be out of date after the wait for the lock: a refresh may have checked
    // the profile, or it may have been removed.
    auto fresh = state->store.get(listed.id);
    if (!fresh || !*fresh || !needs_check(**fresh)) continue;
    auto dir = state->store.profile_dir(listed.id);
    if (!dir) continue;
    const std::filesystem::path runtime_file = *dir / kRuntimeFile;
    std::error_code ec;
    // With `ec`, a missing file gives false and no exception.
    if (!std::filesystem::is_regular_file(runtime_file, ec)) continue;
    auto outcome =
        kernel_check::check_async(*state->runtime, state->core_path, state->data_dir, runtime_file)
            .get();
    // Other outcomes leave the profile unavailable, so a later run tries it again.
    if (outcome.kind != kernel_check::CheckOutcome::Kind::kPassed) continue;
    auto marked = state->store.modify(listed.id, [](models::Profile& profile) {
      // The false comes back as `**marked`, so a profile that already passed does not cause an
      // event.
      if (profile.kernel_check == models::KernelCheck::kPassed) return false;
      profile.kernel_check = models::KernelCheck::kPassed;
      return true;
    });
    if (!marked) {
      base::log::warn(kLogTarget, kWriteBackFailedLog, listed.id, marked.error().code);
    } else if (*marked && **marked) {
      changed = true;
    }
  }
  if (changed) (void)app.emit(events::kProfilesChanged, nullptr);
}

}  // namespace zorv_cli_lib::commands
