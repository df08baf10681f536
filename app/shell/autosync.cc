/*
 * Refreshes subscription profiles in the background. The hourly loop and the retry after
 * connecting both end in `sync_matching`, which reads the stored list, picks profiles, refreshes
 * them one after another and emits an event for each success. The closures hold the shell by
 * reference, so it must outlive the loop's thread and the posted tasks.
 */
#include "app/shell/autosync.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/commands/events.h"
#include "app/commands/profile_ops.h"
#include "app/shell/state.h"
#include "base/log.h"

namespace zorv_cli_lib::autosync {

std::jthread spawn(shell::Shell& shell) {
  return std::jthread([&shell](const std::stop_token& stop) {
    base::Clock& clock = shell.runtime().clock();
    // Either the thread's own token or the shell's ends the loop, so this is asked after each wait
    // and before each pass.
    auto stopped = [&] { return stop.stop_requested() || shell.stop_token().stop_requested(); };
    if (!clock.sleep_for(kFirstDelay, stop) || stopped()) return;
    sync_once(shell);
    // The first tick of the interval is taken at once, so the second pass comes one period
    // after the first pass ended.
    auto next = clock.now() + kPeriod;
    while (!stopped()) {
      auto now = clock.now();
      if (now < next && !clock.sleep_for(next - now, stop)) return;
      if (stopped()) return;
      // Counted from the later of due time and present, so missed ticks are dropped. If the tick
      // at 3603 s sets `next` to 7203 and its pass ends at 10803, one pass follows at once and
      // `next` becomes 14403.
      next = std::max(next, clock.now()) + kPeriod;
      sync_once(shell);
    }
  });
}

void sync_once(shell::Shell& shell) {
  sync_matching(shell, [](const models::Profile&) { return true; });
}

void retry_failed(shell::Shell& shell) {
  sync_matching(shell, [](const models::Profile& profile) {
    return profile.sync_state == models::SyncState::kFailed;
  });
}

void sync_matching(shell::Shell& shell, const Filter& filter) {
  auto state = shell.try_state<AppState>();
  // Without an application state there is nothing to sync, and the pass is skipped silently.
  if (!state || state->quitting.load()) return;
  auto file = state->store.read_file();
  if (!file) {
    base::log::warn(kLogTarget, kListUnreadableLog, file.error().message);
    return;
  }
  for (const auto& profile : file->profiles) {
    if (!std::holds_alternative<models::SubscriptionSource>(profile.source)) continue;
    // Tested before the filter, so no filter can bring an unauthorized profile back in.
    if (profile.sync_state == models::SyncState::kUnauthorized) continue;
    if (!filter(profile)) continue;
    // A failed refresh is only logged; the pass goes on with the next profile.
    auto refreshed = commands::refresh(*state, profile.id);
    if (!refreshed) {
      base::log::warn(kLogTarget, kRefreshFailedLog, profile.id, refreshed.error().code);
    } else {
      base::log::info(kLogTarget, kRefreshedLog, profile.id, refreshed->node_count,
                      models::log_name(refreshed->sync_state));
      (void)shell.emit(events::kSyncChanged, models::to_json(*refreshed));
    }
    // A refresh can take long, so quitting is checked after each one and not just at the start.
    if (state->quitting.load()) return;
  }
}

}  // namespace zorv_cli_lib::autosync

namespace zorv_cli_lib::run {

void retry_after_connect(shell::Shell& shell) {
  shell.runtime().tasks().post([&shell] {
    // A stop during the wait cancels the retry.
    if (!shell.runtime().clock().sleep_for(autosync::kRetryDelay, shell.stop_token())) return;
    autosync::retry_failed(shell);
  });
}

}  // namespace zorv_cli_lib::run
