/*
 * Puts a macOS service's DNS servers back after a takeover, working from one mutex-guarded
 * snapshot slot. A restore reads the service's current servers, chooses between writing the saved
 * ones, keeping those that are not ours, rescuing from the global DNS or leaving things alone, and
 * confirms a write by reading it back. A confirmed outcome drops the snapshot and flushes the
 * cache; after a write, name resolution is tested too, with public resolvers as the last resort.
 * RestoreReport collects what happened and turns it into log lines. Functions that take the slot
 * or a report expect the caller to hold the slot's mutex.
 */
#include "helper/dns/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "helper/dns/diag.h"
#include "helper/dns/forwarder.h"
#include "helper/dns/saved_file.h"
#include "helper/dns/scutil.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos::dns {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using TimePoint = steady_clock::time_point;

// Upper bound on the reads after one write. The pause between them comes from Limits, so a full
// loop lasts about 15 pauses plus the reads themselves.
constexpr int kReadBacks = 15;
// The resolver#1 query takes no deadline, so it runs only with more than this left. An exit
// restore starts with exactly 2 s and therefore skips it.
constexpr auto kResolverQueryMinimum = 2s;
constexpr auto kRouteBudget = 1s;
constexpr auto kFallbackBudget = 1500ms;
// Part of the 1500 ms fallback budget: no new read starts after 600 ms, which keeps time for the
// flush and the second resolution check.
constexpr auto kFallbackReadBack = 600ms;
constexpr auto kLockPoll = 10ms;
constexpr auto kExitLockWait = 200ms;
constexpr auto kExitRestore = 2s;

// Equal to the first entry of kPublicResolvers. The loopback repair writes it when the snapshot
// offers no other target.
constexpr std::string_view kFallbackPrimary = "223.5.5.5";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An absent deadline never passes; a deadline equal to the current time already counts as passed.
bool passed(Deadline deadline) { return deadline && steady_clock::now() >= *deadline; }

// Keeps the order and drops empty strings as well as our addresses. The result may be empty, which
// rescue_service_dns takes as the signal to try its next source.
std::vector<std::string> filtered(const std::vector<std::string>& list,
                                  const std::vector<std::string>& ours) {
  std::vector<std::string> kept;
  for (const std::string& item : list) {
    if (!item.empty() && !contains(ours, item)) kept.push_back(item);
  }
  return kept;
}

// By the time of these calls the servers are already written or deliberately left alone, so a
// failed flush must not turn the restore into a failure.
void flush_ignoring(Deadline deadline) { (void)flush_system_dns_within(deadline); }

// Drops the snapshot from memory and from disk.
void drop_snapshot(std::optional<SavedDns>& slot) {
  // Memory is cleared first, so the slot ends up empty even when the file cannot be removed; that
  // failure is only logged.
  slot.reset();
  if (auto removed = remove_saved_file(); !removed)
    log_line(fmt::format("[warn] {}", removed.error()));
}

// Takes the snapshot a helper that died while its takeover stood left on disk into the empty
// slot, so that every restore works from the user's own servers, whichever path runs first.
void take_saved_file(std::optional<SavedDns>& slot, const LogSink& log) {
  // A snapshot in memory takes precedence over the file.
  if (slot) return;
  // Three outcomes: a read error, which is logged and leaves the slot empty; success without a
  // snapshot, which changes nothing; and a snapshot to adopt.
  auto left = read_saved_file();
  if (!left) {
    log(fmt::format("[warn] {}", left.error()));
  } else if (*left) {
    // Logged before the move, which takes the strings out of the snapshot.
    log(fmt::format(kSavedFileFound, (*left)->service));
    slot = std::move(**left);
  }
}

// After a write: checks that names resolve and, when they do not while the machine may be
// online, falls back to the public resolvers.
void apply_public_fallback(RestoreReport& report, const std::string& service,
                           const std::vector<std::string>& search_domains, Deadline deadline,
                           const Limits& limits) {
  // One time limit shared by the route query and the first resolution check: what the route query
  // uses up is no longer there for the check.
  TimePoint check_by = steady_clock::now() + limits.check;
  if (deadline && *deadline < check_by) check_by = *deadline;
  const milliseconds route_budget = budget_within(check_by, kRouteBudget);
  // With no budget left the route query is skipped and `online` stays absent, which is handled
  // like an unknown route: the check goes ahead.
  if (route_budget.count() > 0) {
    switch (default_route_state_within(route_budget)) {
      // Offline, a failed lookup would say nothing about the restored servers, so they are kept
      // and not replaced by public ones.
      case RouteState::kOffline:
        report.online = false;
        report.verify = std::string(kVerifyOffline);
        return;
      case RouteState::kOnline:
        report.online = true;
        break;
      case RouteState::kUnknown:
        break;
    }
  }
  const ProbeOutcome first = system_resolves(check_by);
  if (first == ProbeOutcome::kResolves) {
    report.verify = std::string(kVerifyResolves);
    return;
  }
  const std::string_view why = label(first);

  // The fallback gets 1500 ms from now, cut at the caller's deadline or, without one, at check_by
  // plus 1500 ms. If the first check overran check_by by 400 ms, 1100 ms remain.
  TimePoint fallback_by = steady_clock::now() + kFallbackBudget;
  const TimePoint bound = deadline ? *deadline : check_by + kFallbackBudget;
  if (bound < fallback_by) fallback_by = bound;
  if (budget_within(fallback_by, kFallbackBudget).count() == 0) {
    // Nothing has been written here: the restored servers stay in place and `action` keeps the
    // branch that wrote them.
    report.error = std::string(kFallbackNoBudget);
    report.verify = fmt::format(kVerifyFallbackFailed, why);
    return;
  }
  if (auto written =
          write_service_dns_within(service, kPublicResolvers, search_domains, fallback_by);
      !written) {
    report.error = fmt::format(kFallbackWriteFailed, written.error());
    report.verify = fmt::format(kVerifyFallbackFailed, why);
    return;
  }
  // Set only after the write succeeded, since lines() prints the whole fallback block when this
  // field is present. The next line replaces the earlier branch key, while `written` still shows
  // what the restore had put there.
  report.public_servers = kPublicResolvers;
  report.action = "fallback_public";
  TimePoint read_by = steady_clock::now() + kFallbackReadBack;
  if (fallback_by < read_by) read_by = fallback_by;
  // Ends on a match, a failed read, the time limit or the read count. In all but the first case
  // fallback_ok stays false and the steps below still run.
  for (int read = 0; read < kReadBacks; ++read) {
    if (steady_clock::now() >= read_by) break;
    auto now = read_service_dns_within(service, fallback_by);
    if (!now) break;
    report.fallback_readback = now->servers;
    if (now->servers == kPublicResolvers) {
      report.fallback_ok = true;
      break;
    }
    // The pause is held to the time left until read_by; zero means there is no point in another
    // read.
    const milliseconds pause = budget_within(read_by, limits.read_back_pause);
    if (pause.count() == 0) break;
    std::this_thread::sleep_for(pause);
  }
  if (!passed(fallback_by)) flush_ignoring(fallback_by);
  report.verify = fmt::format(kVerifyFellBack, why);
  // The second result is only recorded. There is no further fallback, and a failure here does not
  // set `error`.
  const ProbeOutcome second = system_resolves(fallback_by);
  report.fallback_verify = second == ProbeOutcome::kResolves
                               ? std::string(kFallbackResolves)
                               : fmt::format(kFallbackStillFails, label(second));
}

}  // namespace

// The keys must match the strings assigned to `action` exactly. "none" falls through to the last
// return; lines() handles "no_snapshot" itself before asking here.
std::string_view action_label(std::string_view action) {
  if (action == "write") return "还原原始值";
  if (action == "remove_peer") return "摘掉我们的地址";
  if (action == "rescue") return "救援";
  if (action == "nothing") return "无须处理";
  if (action == "read_failed") return "读取失败";
  if (action == "deadline") return "超时放弃";
  if (action == "sweep") return "清扫残留";
  if (action == "fallback_public") return "还原值不可用，已退公网";
  return "未分类";
}

// Builds the lines from whichever fields are set, so a restore that stopped early yields a shorter
// report. Steps that went wrong carry a "[warn]" prefix.
std::vector<std::string> RestoreReport::lines() const {
  if (action == "no_snapshot") {
    return {"DNS 停止前 无快照（本次连接没有接管过系统 DNS）",
            fmt::format("DNS 处理分支={}（无须处理）", action)};
  }
  std::vector<std::string> out;
  std::string current_part = "当前=读不到";
  if (current) {
    // Compares with `ours` as recorded. In restore_locked that is the snapshot's targets, without
    // the legacy peer address.
    const bool has_ours = std::any_of(current->begin(), current->end(), [&](const std::string& s) {
      return ours && contains(*ours, s);
    });
    current_part = fmt::format("当前={} 条数={} 含我们的={}", debug_list(*current), current->size(),
                               has_ours ? "true" : "false");
  }
  out.push_back(fmt::format("DNS 停止前 服务={} resolver#1={} {}", service.value_or("未知"),
                            resolver1.value_or("读不到"), current_part));
  out.push_back(fmt::format("DNS 处理分支={}（{}）", action, action_label(action)));
  // A resolution outcome without a route state means the check ran on the assumption that the
  // machine is online.
  if (!online && verify)
    out.emplace_back("[warn] DNS 还原后验证：无法判定本机是否在线，按在线处理");
  if (written) out.push_back(fmt::format("DNS 还原写入 地址={}", debug_list(*written)));
  // `written` without `readback` prints a mismatch with an empty list. That happens when a
  // rescue's write fails, because rescue_service_dns records the addresses beforehand.
  if (written || readback) {
    const std::string seen = debug_list(readback.value_or(std::vector<std::string>{}));
    out.push_back(readback_ok ? fmt::format("DNS 回读校验=一致 实际={}", seen)
                              : fmt::format("[warn] DNS 回读校验=不一致 实际={}", seen));
  }
  if (verify) out.push_back(fmt::format("DNS 还原后验证={}", *verify));
  if (public_servers) {
    // The line states "offline", the inverse of `online`: absent gives unknown, true gives "false"
    // and false gives "true".
    const std::string offline = !online ? "未知" : (*online ? "false" : "true");
    out.push_back(fmt::format("[warn] 还原值不可用 → 已退公网 还原值={} 本机离线={} 公网={}",
                              written ? debug_list(*written) : std::string("未知"), offline,
                              debug_list(*public_servers)));
    const std::string seen = debug_list(fallback_readback.value_or(std::vector<std::string>{}));
    out.push_back(fallback_ok ? fmt::format("DNS 兜底回读=一致 实际={}", seen)
                              : fmt::format("[warn] DNS 兜底回读=不一致 实际={}", seen));
    if (fallback_verify) out.push_back(fmt::format("DNS 兜底后验证={}", *fallback_verify));
  }
  if (error) out.push_back(fmt::format("[warn] DNS 还原失败 分支={} 原因={}", action, *error));
  return out;
}

RestoreReport restore(const Limits& limits) {
  SavedSlot& slot = saved_slot();
  std::lock_guard lock(slot.mutex);
  return restore_locked(slot.saved, std::nullopt, limits);
}

// The deadline is a point in time, so waiting for the mutex uses it up; restore_locked then gives
// up if it has passed.
RestoreReport restore_within(steady_clock::time_point deadline, const Limits& limits) {
  SavedSlot& slot = saved_slot();
  std::lock_guard lock(slot.mutex);
  return restore_locked(slot.saved, deadline, limits);
}

// Picks one branch from the service's current servers and carries it out. The snapshot survives a
// passed deadline or a failed write, so a later call can try again; it is dropped after a success,
// after a decision to write nothing and when the service cannot be read.
RestoreReport restore_locked(std::optional<SavedDns>& slot, Deadline deadline,
                             const Limits& limits) {
  RestoreReport report;
  if (!slot) {
    report.action = "no_snapshot";
    return report;
  }
  // A copy, because drop_snapshot empties the slot while the service name and search domains are
  // still needed for the public fallback.
  const SavedDns saved = *slot;
  report.service = saved.service;
  report.ours = saved.targets;
  if (!deadline || *deadline - steady_clock::now() > kResolverQueryMinimum) {
    report.resolver1 = primary_nameserver();
  }
  if (passed(deadline)) {
    report.action = "deadline";
    report.error = std::string(kRestorePastDeadline);
    return report;
  }
  auto entry = read_service_dns_within(saved.service, deadline);
  if (!entry) {
    report.action = "read_failed";
    report.error = entry.error();
    drop_snapshot(slot);
    return report;
  }
  const std::vector<std::string>& current = entry->servers;
  report.current = current;
  // The legacy peer address is added so that a rescue cannot pick it up again from the preferred
  // or global servers.
  std::vector<std::string> ours = saved.targets;
  ours.push_back(legacy_peer_address());

  enum class Step { kWrite, kRemovePeer, kRescue, kNothing };
  Step step = Step::kNothing;
  std::vector<std::string> preferred;
  std::vector<std::string> remaining;
  const auto is_target = [&](const std::string& s) { return contains(saved.targets, s); };
  // A target that was among the user's own servers before the takeover (the public resolver is
  // a common choice) is theirs as much as ours: finding it proves neither that our takeover
  // still stands nor that it is ours to take away.
  const auto only_ours = [&](const std::string& s) {
    return is_target(s) && !contains(saved.servers, s);
  };
  // Has to be tested first: none_of is true for an empty list, so the service would otherwise pass
  // as rewritten by someone else and be left without servers.
  if (current.empty()) {
    step = Step::kRescue;
  } else if (current.size() == saved.targets.size() &&
             std::all_of(current.begin(), current.end(), is_target)) {
    // The takeover still stands, whatever the order of the addresses. Without servers of the
    // service's own to write back, the global servers saved in the snapshot become the rescue's
    // first choice.
    if (saved.had_own_servers && !saved.servers.empty()) {
      step = Step::kWrite;
    } else {
      step = Step::kRescue;
      preferred = saved.global_servers;
    }
  } else if (std::none_of(current.begin(), current.end(), only_ours)) {
    // Example: targets {A, B}, the user's servers {B}, current {B, C}. B belongs to both and C is
    // foreign, so nothing proves our takeover and the list is left as it is.
    step = Step::kNothing;
    log_line(
        fmt::format("系统 DNS 已被别处改写（当前 {}），不写回旧网络的原始值", debug_list(current)));
  } else {
    // A mixture. With targets {A, B} and the user's servers {B}, current {A, C} keeps {C} and
    // writes that; current {A} keeps nothing and needs a rescue.
    for (const std::string& s : current) {
      if (!only_ours(s) && s != legacy_peer_address()) remaining.push_back(s);
    }
    step = remaining.empty() ? Step::kRescue : Step::kRemovePeer;
  }

  // Starts out as success, which the kNothing branch relies on since it calls nothing.
  TextResult<void> done;
  switch (step) {
    case Step::kWrite:
      report.action = "write";
      done = write_and_confirm(saved.service, saved.servers, saved.search_domains, deadline, report,
                               limits);
      break;
    case Step::kRemovePeer:
      report.action = "remove_peer";
      done = write_and_confirm(saved.service, remaining, saved.search_domains, deadline, report,
                               limits);
      break;
    case Step::kRescue:
      report.action = "rescue";
      done = rescue_service_dns(saved.service, preferred, ours, deadline, report, limits);
      break;
    case Step::kNothing:
      report.action = "nothing";
      break;
  }
  // Returning before drop_snapshot keeps the user's servers in memory and on disk for another
  // attempt.
  if (!done) {
    report.error = done.error();
    return report;
  }
  // Also reached when nothing was written: the servers now belong to someone else, and a snapshot
  // kept around could later overwrite them.
  drop_snapshot(slot);
  if (!passed(deadline)) flush_ignoring(deadline);
  log_line("系统 DNS 已还原");
  // Servers set by someone else are not tested, so they are never replaced by the public
  // resolvers.
  if (step != Step::kNothing) {
    apply_public_fallback(report, saved.service, saved.search_domains, deadline, limits);
  }
  return report;
}

// Polls for the lock, so that a thread holding it cannot hang the exit. When the wait runs out it
// returns without restoring or logging, and the snapshot stays as it was.
void restore_at_exit() {
  SavedSlot& slot = saved_slot();
  std::unique_lock lock(slot.mutex, std::defer_lock);
  const auto give_up = steady_clock::now() + kExitLockWait;
  while (!lock.try_lock()) {
    if (steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(kLockPoll);
  }
  // An exit before the start-up restore (the crash-loop guard, a trust root that fails its
  // check) has nothing in memory while the file may still hold the user's servers.
  take_saved_file(slot.saved, [](std::string_view line) { log_line(line); });
  const RestoreReport report = restore_locked(slot.saved, steady_clock::now() + kExitRestore);
  for (const std::string& line : report.lines()) log_line(fmt::format("[diag] {}", line));
}

// With a snapshot, the outcome of the restore is the result, including an error from the public
// fallback. Without one, the sweep goes by address alone. The lock is held throughout.
TextResult<void> restore_or_clear(const std::optional<std::string>& extra_peer,
                                  const LogSink& log) {
  SavedSlot& slot = saved_slot();
  std::lock_guard lock(slot.mutex);
  take_saved_file(slot.saved, log);
  if (slot.saved) {
    const RestoreReport report = restore_locked(slot.saved, std::nullopt);
    for (const std::string& line : report.lines()) log(line);
    if (report.error) return base::fail(*report.error);
    return {};
  }

  std::vector<std::string> candidates;
  if (extra_peer) candidates.push_back(*extra_peer);
  if (!extra_peer || *extra_peer != legacy_peer_address()) {
    candidates.push_back(legacy_peer_address());
  }
  // A user may well have chosen this resolver, so finding it alone on a service is no proof of a
  // leftover.
  std::erase(candidates, kFallbackPrimary);
  std::vector<std::string> ours = candidates;
  ours.emplace_back(kFallbackPrimary);

  const std::string listing = TRY(scutil_script_within(kListDnsScript, std::nullopt));
  std::size_t cleaned = 0;
  std::optional<std::string> first_error;
  for (const std::string& id : service_dns_keys(listing)) {
    auto entry = read_service_dns_within(id, std::nullopt);
    // Services that cannot be read are passed over without an error. A list such as {peer, X} is
    // left alone too, since just a single leftover address counts.
    if (!entry || entry->servers.size() != 1 || !contains(candidates, entry->servers.front())) {
      continue;
    }
    RestoreReport report;
    report.service = id;
    report.current = entry->servers;
    report.ours = std::vector<std::string>{entry->servers.front()};
    report.action = "sweep";
    if (auto rescued = rescue_service_dns(id, {}, ours, std::nullopt, report); rescued) {
      ++cleaned;
    } else {
      report.error = rescued.error();
      // One failed service does not stop the sweep. Each failure is logged in its own report and
      // the first is returned at the end, even if other services were cleaned.
      if (!first_error) first_error = rescued.error();
    }
    for (const std::string& line : report.lines()) log(line);
  }
  if (cleaned > 0) log(fmt::format("共清理 {} 个服务的 DNS 残留（没有原始快照可还原）", cleaned));
  if (first_error) return base::fail(*first_error);
  return {};
}

// Takes the first source that still has addresses once ours are removed: `preferred`, then the
// global DNS, then the public resolvers. With nothing preferred, global {P, X} and ours {P}, it
// writes {X}. The service's search domains are written as empty.
TextResult<void> rescue_service_dns(const std::string& service,
                                    const std::vector<std::string>& preferred,
                                    const std::vector<std::string>& ours, Deadline deadline,
                                    RestoreReport& report, const Limits& limits) {
  if (passed(deadline)) return base::fail(std::string(kRescuePastDeadline));
  auto global = global_dns_servers_within(deadline);
  std::vector<std::string> candidates = filtered(preferred, ours);
  // A failed global query is not an error here; it just moves the choice on to the public
  // resolvers.
  if (candidates.empty() && global) candidates = filtered(*global, ours);
  if (candidates.empty()) candidates = kPublicResolvers;
  // Recorded before the write, so the report shows what was attempted even if the write fails.
  report.written = candidates;
  if (std::all_of(candidates.begin(), candidates.end(),
                  [](const std::string& s) { return contains(kPublicResolvers, s); })) {
    log_line(fmt::format(
        "[warn] 读不到任何全局 DNS，已写入兜底 DNS {}（阿里/腾讯）：用户可在系统设置里改回",
        debug_list(candidates)));
  }
  TRY_VOID(write_service_dns_within(service, candidates, {}, deadline));
  for (int read = 0; read < kReadBacks; ++read) {
    if (passed(deadline)) break;
    const ServiceDns now = TRY(read_service_dns_within(service, deadline));
    report.readback = now.servers;
    // One candidate in the read-back is enough, a looser test than the exact match in
    // write_and_confirm.
    if (std::any_of(now.servers.begin(), now.servers.end(),
                    [&](const std::string& s) { return contains(candidates, s); })) {
      report.readback_ok = true;
      // Flushed here because the sweep calls this function directly and has no flush of its own.
      if (!passed(deadline)) flush_ignoring(deadline);
      return {};
    }
    std::this_thread::sleep_for(limits.read_back_pause);
  }
  report.readback_ok = false;
  return base::fail(std::string(kRescueReadBackMissed));
}

// Confirms by exact equality, order included. A read error returns at once, while a differing list
// is read again until the count or the deadline ends the loop. Flushing is left to restore_locked.
TextResult<void> write_and_confirm(const std::string& service,
                                   const std::vector<std::string>& servers,
                                   const std::vector<std::string>& search_domains,
                                   Deadline deadline, RestoreReport& report, const Limits& limits) {
  if (passed(deadline)) {
    // Replaces the "write" or "remove_peer" key set by the caller, so the report shows that time
    // ran out before any write.
    report.action = "deadline";
    return base::fail(std::string(kWritePastDeadline));
  }
  TRY_VOID(write_service_dns_within(service, servers, search_domains, deadline));
  report.written = servers;
  for (int read = 0; read < kReadBacks; ++read) {
    if (passed(deadline)) break;
    const ServiceDns now = TRY(read_service_dns_within(service, deadline));
    report.readback = now.servers;
    if (now.servers == servers) {
      report.readback_ok = true;
      return {};
    }
    std::this_thread::sleep_for(limits.read_back_pause);
  }
  report.readback_ok = false;
  return base::fail(fmt::format(kWriteReadBackDiffers, debug_list(servers)));
}

TextResult<bool> ensure_no_dangling_loopback_within(Deadline deadline) {
  // A running forwarder makes the loopback address legitimate, so this returns without taking the
  // lock.
  if (dns_forwarder::is_running()) return false;

  // The service is read under the lock: a restore that held it may just have put the user's
  // servers back, and what the service held before that must not be written over them.
  SavedSlot& slot = saved_slot();
  std::unique_lock lock(slot.mutex, std::defer_lock);
  if (deadline) {
    while (!lock.try_lock()) {
      if (passed(deadline)) {
        return base::fail(std::string(kLoopbackFixLockBusy));
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    // The lock may be won just as time runs out; leaving here releases it before any command is
    // started.
    if (passed(deadline)) {
      return base::fail(std::string(kLoopbackFixPastDeadline));
    }
  } else {
    lock.lock();
  }
  const std::string service = TRY(primary_service_within(deadline));
  const ServiceDns entry = TRY(read_service_dns_within(service, deadline));

  const std::string forwarder(zorv_tun::identity::dns_forwarder_ip());
  if (!contains(entry.servers, forwarder)) return false;
  std::vector<std::string> replacement;
  // The takeover's other targets are preferred: {F, T} with forwarder F gives {T}. With {F} alone,
  // or without a matching snapshot, the list stays empty and the public resolver below steps in.
  if (slot.saved && contains(slot.saved->targets, forwarder)) {
    for (const std::string& t : slot.saved->targets) {
      if (t != forwarder) replacement.push_back(t);
    }
  }
  if (replacement.empty()) replacement = {std::string(kFallbackPrimary)};

  // The search domains just read are written back along with the servers, so the repair leaves
  // them unchanged.
  TRY_VOID(write_service_dns_within(service, replacement, entry.search_domains, deadline));
  const ServiceDns now = TRY(read_service_dns_within(service, deadline));
  if (!std::all_of(replacement.begin(), replacement.end(),
                   [&](const std::string& s) { return contains(now.servers, s); })) {
    return base::fail(
        fmt::format(kLoopbackFixReadBackDiffers, debug_list(replacement), debug_list(now.servers)));
  }
  if (slot.saved) {
    // The targets must match what the service now holds. With {F, T} kept and {T} in place,
    // restore_locked would see sizes 2 and 1, miss the "takeover still stands" case and, if T is
    // not the user's, rescue instead of writing the user's servers back.
    std::erase(slot.saved->targets, forwarder);
    // Disk follows memory so that a restart compares against the same targets. The system DNS is
    // already repaired, so a failed save is only logged.
    if (auto kept = write_saved_file(*slot.saved); !kept)
      log_line(fmt::format("[warn] {}", kept.error()));
  }
  // Released before the flush, so its external commands do not keep other restores waiting.
  lock.unlock();
  if (!passed(deadline)) flush_ignoring(deadline);
  log_line(fmt::format("转发器不在，已把系统 DNS 从回环改回 {}", debug_list(replacement)));
  return true;
}

// Any `error` selects the failed form, including one from the public fallback after the servers
// themselves were restored.
std::string join_restore_error(std::string_view cause, const RestoreReport& report) {
  if (report.error) {
    return fmt::format(kRolledBackFailed, cause, report.action, *report.error);
  }
  return fmt::format(kRolledBack, cause, report.action);
}

}  // namespace zorv_tun::helper::macos::dns

namespace zorv_tun::helper::macos {

// The order matters. Restoring first moves the system off the forwarder before it stops, and the
// repair must follow the stop because it does nothing while the forwarder runs. It catches a
// restore that gave up on the lock or failed.
void restore_dns_at_exit() {
  dns::restore_at_exit();
  dns_forwarder::stop();
  auto fixed = dns::ensure_no_dangling_loopback_within(std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(500));
  if (!fixed) log_line(fmt::format("退出时回环兜底改写失败：{}", fixed.error()));
}

// A deadline that has already passed counts as success with a logged warning. Otherwise both
// commands are tried, the second even if the first fails, and their errors are joined into one
// text.
TextResult<void> flush_system_dns_within(Deadline deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    log_line("[warn] 还原超过退出时限，跳过 DNS 缓存刷新");
    return {};
  }
  std::vector<std::string> problems;
  if (auto flushed = run_command_within(dns::kDscacheutil, {"-flushcache"}, deadline); !flushed) {
    problems.push_back(fmt::format("dscacheutil：{}", flushed.error()));
  }
  if (auto hup = run_command_within("/usr/bin/killall", {"-HUP", "mDNSResponder"}, deadline);
      !hup) {
    problems.push_back(fmt::format("mDNSResponder：{}", hup.error()));
  }
  if (problems.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) joined += "；";
    joined += problems[i];
  }
  return base::fail(joined);
}

}  // namespace zorv_tun::helper::macos
