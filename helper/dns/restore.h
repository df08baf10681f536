// Undoing the DNS takeover: the restore from the snapshot (write back, remove our addresses,
// or rescue from the global DNS), its read-back and resolution check with a fallback to two
// public resolvers, the sweep of an earlier run's leftovers when there is no snapshot, the
// repair of a system DNS still pointing at a forwarder that is gone, the cache flush and the
// restore at process exit. Every restore holds the snapshot lock of takeover.h; callers are
// the helper's request threads, its status checks and its exit path.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/dns/command.h"
#include "helper/dns/takeover.h"

namespace zorv_tun::helper::macos::dns {

inline const std::vector<std::string> kPublicResolvers = {"223.5.5.5", "119.29.29.29"};

// Texts of a restore's outcome: what the resolution check found (`verify`, `fallback_verify`)
// and why a step failed (`error`, and the failures the functions below return).
inline constexpr std::string_view kVerifyOffline = "本机离线，跳过";
inline constexpr std::string_view kVerifyResolves = "可用";
inline constexpr std::string_view kVerifyFallbackFailed = "不可用（{}）→ 退公网失败";
inline constexpr std::string_view kVerifyFellBack = "不可用（{}）→ 已退公网";
inline constexpr std::string_view kFallbackNoBudget = "兜底预算不足，未写入公网";
inline constexpr std::string_view kFallbackWriteFailed = "退公网写入失败：{}";
inline constexpr std::string_view kFallbackResolves = "可用的";
inline constexpr std::string_view kFallbackStillFails = "仍不可用（{}）";
inline constexpr std::string_view kRestorePastDeadline = "还原超过退出时限，已放弃";
inline constexpr std::string_view kRescuePastDeadline = "救援超过退出时限，已跳过";
inline constexpr std::string_view kRescueReadBackMissed = "写入兜底 DNS 后回读没有命中任何候选地址";
inline constexpr std::string_view kWritePastDeadline = "写入超过退出时限，已跳过";
inline constexpr std::string_view kWriteReadBackDiffers = "写入后回读不一致：期望 {}";
inline constexpr std::string_view kLoopbackFixLockBusy =
    "等待 DNS 快照锁超时，已放弃兜底（下次启动清扫会处理）";
inline constexpr std::string_view kLoopbackFixPastDeadline =
    "回环兜底超过时限，已放弃（下次启动清扫会处理）";
inline constexpr std::string_view kLoopbackFixReadBackDiffers =
    "兜底改写后回读不一致：期望 {}，实际 {}";
// A failure of the takeover joined with the outcome of the restore that undid it.
inline constexpr std::string_view kRolledBack = "{}；已回滚（分支 {}）";
inline constexpr std::string_view kRolledBackFailed = "{}；回滚失败（分支 {}）：{}";

// The outcome of one restore; the callers log its `lines`.
struct RestoreReport {
  std::optional<std::string> service;
  std::optional<std::vector<std::string>> current;  // the service's servers before writing
  std::optional<std::string> resolver1;
  std::optional<std::vector<std::string>> ours;
  std::optional<std::vector<std::string>> written;
  std::optional<std::vector<std::string>> readback;
  std::optional<std::string> verify;
  std::optional<std::vector<std::string>> public_servers;
  std::optional<std::vector<std::string>> fallback_readback;
  std::optional<std::string> fallback_verify;
  std::optional<std::string> error;
  // "write", "remove_peer", "rescue", "nothing", "read_failed", "deadline", "sweep",
  // "fallback_public", "no_snapshot" or the initial "none".
  std::string action = "none";
  bool readback_ok = false;
  bool fallback_ok = false;
  std::optional<bool> online;  // absent: unknown

  std::vector<std::string> lines() const;
};

// The label of a branch key in the report lines ("未分类" for an unknown key).
std::string_view action_label(std::string_view action);

RestoreReport restore(const Limits& limits = {});
RestoreReport restore_within(std::chrono::steady_clock::time_point deadline,
                             const Limits& limits = {});
// The restore itself; the caller holds the snapshot lock over `slot`.
RestoreReport restore_locked(std::optional<SavedDns>& slot, Deadline deadline,
                             const Limits& limits = {});
// The exit-time restore: gives the lock 200 ms and the restore 2 s; logs the report. Like
// restore_or_clear it works from the snapshot a crashed helper left on disk when memory holds
// none, since an exit may come before the start-up restore has read it.
void restore_at_exit();

using LogSink = std::function<void(std::string_view line)>;
// Restores from the snapshot (in memory, else the one a crashed helper left on disk, see
// saved_file.h), or without one sweeps every service whose only DNS server is a leftover peer
// address of ours. Every report line goes to `log`.
TextResult<void> restore_or_clear(const std::optional<std::string>& extra_peer, const LogSink& log);

TextResult<void> rescue_service_dns(const std::string& service,
                                    const std::vector<std::string>& preferred,
                                    const std::vector<std::string>& ours, Deadline deadline,
                                    RestoreReport& report, const Limits& limits = {});
TextResult<void> write_and_confirm(const std::string& service,
                                   const std::vector<std::string>& servers,
                                   const std::vector<std::string>& search_domains,
                                   Deadline deadline, RestoreReport& report,
                                   const Limits& limits = {});

// Points the primary service away from the loopback forwarder when the forwarder is not
// running; true when it rewrote something.
TextResult<bool> ensure_no_dangling_loopback_within(Deadline deadline);

std::string join_restore_error(std::string_view cause, const RestoreReport& report);

}  // namespace zorv_tun::helper::macos::dns

namespace zorv_tun::helper::macos {

// The process-exit hook: the exit restore, then the forwarder's stop, then the loopback fix
// within 500 ms.
void restore_dns_at_exit();

// "dscacheutil -flushcache" and "killall -HUP mDNSResponder", each within the deadline.
TextResult<void> flush_system_dns_within(Deadline deadline);

}  // namespace zorv_tun::helper::macos
