/*
 * Runs two independent timer loops, each on its own std::jthread, that watch the manager through
 * the MonitorHost interface. The health loop asks the manager whether it needs a reconcile and, if
 * so, runs it on the blocking pool. The wake loop compares wall-clock readings between ticks and
 * hands a large gap to on_wake, which probes the connection and then logs, reconnects or
 * disconnects according to the outcome. Both loops check quitting() after a tick and end on a stop
 * request, which also cuts short the wait inside tick.
 */
#include "app/connection/monitors.h"

#include <fmt/format.h>

#include "app/connection/texts.h"
#include "app/profiles/config_read.h"
#include "base/log.h"

namespace zorv_cli_lib::connection {

namespace {

// An interval timer whose first tick completes at once; ticks missed while the owner was
// busy fire at once, one after the other.
class Interval {
 public:
  Interval(base::Clock& clock, std::chrono::nanoseconds period)
      : m_clock(clock), m_period(period), m_next(clock.now()) {}

  // False when stopped.
  bool tick(const std::stop_token& stop) {
    auto now = m_clock.now();
    if (m_next > now && !m_clock.sleep_for(m_next - now, stop)) return false;
    // An overdue tick skips the sleep above, so this check is what lets a stop request through
    // while the loop is catching up.
    if (stop.stop_requested()) return false;
    // The next time is counted from the schedule, not from now. With a 5 s period, work that
    // starts at 5 s and ends at 17 s makes the ticks for 10 s and 15 s return at once, and the one
    // after waits until 20 s.
    m_next += m_period;
    return true;
  }

 private:
  base::Clock& m_clock;
  std::chrono::nanoseconds m_period;
  base::Clock::SteadyTime m_next;
};

bool is_connected(const ConnectionSnapshot& snap) {
  return std::holds_alternative<Connected>(snap.state);
}

// An empty result can mean "not connected" as well as a connection without an id, so callers check
// is_connected too.
std::string connected_id(const ConnectionSnapshot& snap) {
  if (const auto* connected = std::get_if<Connected>(&snap.state)) return connected->config_id;
  return {};
}

}  // namespace

namespace health {

MonitorTask spawn(std::shared_ptr<MonitorHost> host, std::shared_ptr<base::Clock> clock) {
  // The thread keeps its own references to the host and the clock.
  auto run = [host = std::move(host), clock = std::move(clock)](const std::stop_token& stop) {
    Interval interval(*clock, kHealthTick);
    while (interval.tick(stop)) {
      if (host->quitting()) return;
      auto manager = host->manager();
      if (!manager->needs_reconcile()) continue;
      auto state = manager->snapshot().state;
      // Only an idle or failed manager gets the active profile passed to reconcile; in other
      // states the file reads are skipped and it receives nullopt.
      bool read_active =
          std::holds_alternative<Idle>(state) || std::holds_alternative<Failed>(state);
      // A failed job is retried at the next tick.
      (void)manager->runtime_pools().run_blocking([host, manager, read_active] {
        std::optional<ActiveProfile> active;
        // Done inside the pool job because the host's read blocks on files.
        if (read_active) active = host->active_profile_raw();
        manager->reconcile(std::move(active));
      });
    }
  };
  // std::jthread passes its own stop token to the callable, so a request made through MonitorTask
  // reaches interval.tick.
  return MonitorTask(std::jthread(std::move(run)));
}

}  // namespace health

namespace wake {

void report(MonitorHost& host, const AppError& error) {
  host.emit(texts::kActionErrorEvent, error.to_json());
}

// An empty list does not stop the wake probe: probe_after_wake then accepts every member of the
// selector group.
std::vector<std::string> fallback_candidates(MonitorHost& host, const std::string& profile_id) {
  std::string id = profile_id;
  if (id.empty()) {
    auto active = host.active_profile_id();
    if (!active) return {};
    id = *active;
  }
  auto raw = host.read_raw(id);
  if (!raw) return {};
  auto parsed = assemble::parse(*raw);
  if (!parsed) return {};
  std::vector<std::string> tags;
  for (auto& node : assemble::nodes_of(*parsed)) tags.push_back(std::move(node.tag));
  return tags;
}

void on_wake(MonitorHost& host, ConnectionManager& manager) {
  ConnectionSnapshot first = manager.snapshot();
  if (!is_connected(first)) return;
  // The id is fixed before the probe, which can pause for many seconds while the user disconnects
  // or changes profile. still_same compares against it later.
  std::string id = connected_id(first);
  WakeOutcome outcome = manager.probe_after_wake(fallback_candidates(host, id));
  auto still_same = [&] {
    ConnectionSnapshot now = manager.snapshot();
    return is_connected(now) && connected_id(now) == id;
  };
  switch (outcome.kind) {
    case WakeOutcome::Kind::kHealthy:
      base::log::info(texts::kWakeTarget, "{}", texts::kWakeHealthyLog);
      return;
    // probe_after_wake has already made the switch and recorded the node, so only the log line is
    // left to do.
    case WakeOutcome::Kind::kSwitched:
      base::log::info(texts::kWakeTarget, "{}", texts::kWakeSwitchedLog);
      return;
    case WakeOutcome::Kind::kCoreGone: {
      // Without this check, a connection to another profile made during the probe would be torn
      // down here.
      if (!still_same()) return;
      base::log::warn(texts::kWakeTarget, "{}", texts::kWakeCoreGoneLog);
      // The old connection is taken down before a new one is made; if that fails, the error is
      // reported and no connect is tried.
      if (auto down = manager.disconnect(); !down) {
        report(host, down.error());
        return;
      }
      auto again = id.empty() ? host.connect_active() : host.connect_profile(id);
      // A connect may return a snapshot in the Failed state without an error, so the log line
      // needs both tests to pass.
      if (!again) {
        report(host, again.error());
      } else if (!std::holds_alternative<Failed>(again->state)) {
        base::log::info(texts::kWakeTarget, "{}", texts::kWakeReconnectedLog);
      }
      return;
    }
    case WakeOutcome::Kind::kUnreachable: {
      if (!still_same()) return;
      base::log::warn(texts::kWakeTarget, "{}", texts::kWakeUnreachableLog);
      // One event is emitted either way: the disconnect's own error, or the unreachable message
      // once the disconnect has succeeded.
      if (auto down = manager.disconnect(); !down) {
        report(host, down.error());
      } else {
        report(host, AppError{texts::kWakeUnreachableCode,
                              std::string(texts::kWakeUnreachableMsg),
                              {},
                              std::string(texts::kWakeUnreachableHint)});
      }
      return;
    }
  }
}

MonitorTask spawn(std::shared_ptr<MonitorHost> host, std::shared_ptr<base::Clock> clock) {
  // The thread keeps its own references to the host and the clock.
  auto run = [host = std::move(host), clock = std::move(clock)](const std::stop_token& stop) {
    Interval interval(*clock, kWakeTick);
    // This tick completes at once and only fixes the starting point, so the first gap is measured
    // over a full period.
    if (!interval.tick(stop)) return;
    auto reference = clock->wall_now();
    while (interval.tick(stop)) {
      auto now = clock->wall_now();
      // A wall clock set backwards gives a gap of zero instead of a negative one.
      auto gap = now > reference ? now - reference : base::Clock::WallTime::duration::zero();
      reference = now;
      // The cast drops fractions: 59.9 s counts as 59 and is ignored, while 60 s passes.
      if (std::chrono::duration_cast<std::chrono::seconds>(gap) < kWakeThreshold) continue;
      if (host->quitting()) return;
      auto manager = host->manager();
      // Checked before the start line is logged, so a wake without a connection leaves no trace in
      // the log.
      if (!is_connected(manager->snapshot())) continue;
      base::log::info(texts::kWakeTarget, "{}", texts::kWakeStartLog);
      on_wake(*host, *manager);
    }
  };
  return MonitorTask(std::jthread(std::move(run)));
}

}  // namespace wake

}  // namespace zorv_cli_lib::connection
