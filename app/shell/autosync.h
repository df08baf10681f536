// The subscription sync: 3 s after start and then every hour, every subscription profile is
// downloaded again with the same refresh the front end uses; profiles the provider last
// refused as unauthorized are left alone. The same pass limited to failed profiles runs 5 s
// after each entry into "connected". Each refreshed profile is announced with "sync-changed".
// Passes run on the caller's thread, one refresh at a time; the loop runs on a thread of its
// own and ends when the shell stops.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "app/profiles/models.h"
#include "app/shell/shell.h"

namespace zorv_cli_lib::autosync {

inline constexpr std::chrono::seconds kFirstDelay{3};
inline constexpr std::chrono::seconds kPeriod{3600};
inline constexpr std::chrono::seconds kRetryDelay{5};

inline constexpr std::string_view kLogTarget = "zorv_cli_lib::autosync";
inline constexpr std::string_view kListUnreadableLog = "自动同步读不到配置列表：{}";
inline constexpr std::string_view kRefreshFailedLog = "自动刷新失败 profile={} code={}";
inline constexpr std::string_view kRefreshedLog = "自动刷新订阅 profile={} nodes={} state={}";

using Filter = std::function<bool(const models::Profile&)>;

// The hourly loop on its own thread: first pass after kFirstDelay, then one every kPeriod
// after the previous tick (a late tick shifts the following ones instead of bunching them).
// Waits on the run time's clock and ends when the shell's stop token is requested.
std::jthread spawn(shell::Shell& shell);

void sync_once(shell::Shell& shell);
void retry_failed(shell::Shell& shell);
// Refreshes, in stored order, each subscription profile not marked "unauthorized" that the
// filter accepts; stops early when the application quits.
void sync_matching(shell::Shell& shell, const Filter& filter);

}  // namespace zorv_cli_lib::autosync

namespace zorv_cli_lib::run {
// The delayed retry after entering "connected": kRetryDelay later, `autosync::retry_failed`.
// Runs as a task of the run time; returns at once.
void retry_after_connect(shell::Shell& shell);
}  // namespace zorv_cli_lib::run
