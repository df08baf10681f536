// Disconnect in both modes, the tear-down at exit, reconcile with the helper and adoption of a
// tunnel that runs without the manager knowing.
#include <fmt/format.h>

#include "app/connection/failure.h"
#include "app/connection/manager.h"
#include "app/connection/manager_impl.h"
#include "app/connection/proxy_runtime.h"
#include "app/connection/texts.h"
#include "app/profiles/config_read.h"
#include "base/log.h"
#include "sysproxy/controller.h"

namespace zorv_cli_lib::connection {

namespace {

// Used when a blocking step could not be carried out at all; the other two codes mean that the
// step ran and reported an error itself.
constexpr std::string_view kCodeInternal = "INTERNAL";
constexpr std::string_view kCodeRestoreFailed = "PROXY_RESTORE_FAILED";
constexpr std::string_view kCodeStopFailed = "PROXY_STOP_FAILED";

}  // namespace

// The cancel flag is set before waiting for the lock, so a connect that holds it can notice and
// give up early. In the opposite order this call would sit out the whole connect.
AppResult<ConnectionSnapshot> ConnectionManager::disconnect() {
  m_cancel_requested.store(true);
  base::AsyncLock::Guard guard = m_op_lock.lock();
  TRY_VOID(disconnect_locked());
  return snapshot();
}

// The caller must hold m_op_lock. The mode and the live core decide between the proxy path and the
// tunnel path; both end in idle or in a recorded failure.
AppResult<void> ConnectionManager::disconnect_locked() {
  bool was_idle;
  std::optional<ConnectMode> mode;
  {
    // State and mode are read together so that they belong to the same moment. Idle is left
    // untouched, which keeps a repeated disconnect from showing "disconnecting".
    std::lock_guard lock(m_inner_mutex);
    was_idle = std::holds_alternative<Idle>(m_inner.state);
    if (!was_idle) m_inner.state = Disconnecting{};
    mode = m_inner.mode;
  }
  if (!was_idle) emit();

  // The liveness check also catches a core that still runs although the recorded mode is a
  // different one or empty.
  if (mode == ConnectMode::kSystemProxy || m_runtime->is_alive()) {
    return disconnect_proxy_locked();
  }

  auto status = on_blocking([this] { return m_tun->status(); });
  // A status query that fails counts as not running. That ends the work only if the state was idle
  // too; otherwise the stop is still attempted.
  bool running = status && status->is_connected();
  if (!running && was_idle) {
    stop_traffic();
    write_idle_state();
    emit();
    return {};
  }
  if (was_idle) set_state(Disconnecting{});
  // The result is nested: the outer level tells whether the step could run, the inner one whether
  // the tunnel stopped. Both have to be checked before going on.
  auto stopped = on_blocking([this] { return m_tun->stop_with_deadline(kTunStopDeadline); });
  if (!stopped) {
    // The stop step itself broke. Left in "disconnecting" the manager would refuse every
    // later connect as busy, so the failure is recorded and the user can act again.
    return base::fail(fail_with(texts::kStageDisconnect, kCodeInternal,
                                fmt::format(texts::kStopThreadMsg, stopped.error()), {}, {}));
  }
  if (!*stopped) {
    const auto& error = stopped->error();
    return base::fail(fail_with(texts::kStageDisconnect, tun_code(error.code), error.message, {},
                                std::string(texts::kTunStopHint)));
  }
  (void)on_blocking([this] {
    (void)m_tun->restore_dns();
    (void)m_tun->flush_dns();
  });
  stop_traffic();
  write_idle_state();
  emit();
  base::log::info(texts::kTarget, "{}", texts::kDisconnectedLog);
  return {};
}

// The order is fixed: restore the system proxy, then stop the core, then record idle. Stopping
// first would leave applications pointed at a port where nobody listens.
AppResult<void> ConnectionManager::disconnect_proxy_locked() {
  const std::string_view stage = texts::kStageDisconnect;
  auto restored = on_blocking([this] { return m_proxy->disable(); });
  if (!restored) {
    return base::fail(fail_with(stage, kCodeInternal,
                                fmt::format(texts::kRestoreThreadMsg, restored.error()), {}, {}));
  }
  if (!*restored) {
    // The core keeps running: the system proxy still points at it.
    return base::fail(fail_with(stage, kCodeRestoreFailed,
                                fmt::format(texts::kRestoreFailedMsg, restored->error()), {},
                                std::string(texts::kRestoreFailedHint)));
  }
  mark("system proxy restore");
  auto stopped = on_blocking([this] { return m_runtime->stop(); });
  if (!stopped) {
    return base::fail(fail_with(stage, kCodeInternal,
                                fmt::format(texts::kCoreStopThreadMsg, stopped.error()), {}, {}));
  }
  // The proxy is already restored here. If the core is still alive, a retry comes back to this
  // path through the liveness check.
  if (!*stopped) {
    return base::fail(fail_with(stage, kCodeStopFailed,
                                fmt::format(texts::kStopFailedMsg, stopped->error()), {},
                                std::string(texts::kStopFailedHint)));
  }
  mark("core stop");
  stop_traffic();
  write_idle_state();
  emit();
  base::log::info(texts::kTarget, "{}", texts::kDisconnectedProxyLog);
  return {};
}

// Both flags are raised first, so new connects are refused and a running one can see the
// cancellation. The steps run directly on the calling thread, and their results are dropped so
// that one failure does not keep the next step from running.
void ConnectionManager::disconnect_blocking() {
  m_shutting_down.store(true);
  m_cancel_requested.store(true);
  stop_traffic();
  std::optional<ConnectMode> mode;
  {
    std::lock_guard lock(m_inner_mutex);
    mode = m_inner.mode;
  }
  if (mode == ConnectMode::kSystemProxy || m_runtime->is_alive()) {
    (void)m_proxy->disable();
    (void)m_runtime->stop();
  } else {
    (void)m_tun->stop_with_deadline(kTunStopDeadline);
    (void)m_tun->restore_dns();
    (void)m_tun->flush_dns();
  }
  // Recorded but not published: the shell is already going away.
  write_idle_state();
}

// Compares the recorded state with the tunnel's real status. It never waits for the operation
// lock: if a connect or disconnect holds it, this pass is skipped. The lock is not held during the
// status queries, so the state is compared with the copy in "seen" again before anything is
// changed.
void ConnectionManager::reconcile(std::optional<ActiveProfile> active) {
  if (m_shutting_down.load()) return;
  ConnectionState seen;
  {
    auto guard = m_op_lock.try_lock();
    if (!guard) return;
    seen = state_copy();
  }
  if (std::holds_alternative<Connecting>(seen) || std::holds_alternative<Disconnecting>(seen)) {
    return;
  }
  if (std::holds_alternative<Idle>(seen) || std::holds_alternative<Failed>(seen)) {
    // A tunnel still being launched belongs to that launch and must not be adopted halfway.
    if (m_tun->is_launching()) return;
    auto status = m_tun->status();
    if (status.pid) adopt_running(*status.pid, std::move(active), seen);
    return;
  }
  // Connected.
  if (!is_tun_mode()) return;
  auto status = m_tun->status();
  if (status.pid) {
    std::string since = m_tun->connected_since().value_or(std::string());
    auto guard = m_op_lock.try_lock();
    if (!guard) return;
    std::lock_guard lock(m_inner_mutex);
    // A state that changed since the copy makes this observation stale, so it is dropped.
    // Otherwise the pid is refreshed, and a start time already known is kept.
    if (m_inner.state != seen) return;
    if (auto* connected = std::get_if<Connected>(&m_inner.state)) {
      connected->pid = *status.pid;
      if (connected->since.empty()) connected->since = since;
    }
    return;
  }
  auto guard = m_op_lock.try_lock();
  if (!guard) return;
  {
    std::lock_guard lock(m_inner_mutex);
    if (m_inner.state != seen || m_inner.mode != ConnectMode::kTun) return;
  }
  write_idle_state();
  // Idle is recorded under the lock, which is then given up so that stopping traffic and
  // publishing do not hold back the next operation.
  guard->release();
  stop_traffic();
  base::log::warn(texts::kTarget, "{}", texts::kTunGoneLog);
  emit();
}

void ConnectionManager::adopt_running(std::uint32_t pid, std::optional<ActiveProfile> active,
                                      const ConnectionState& seen) {
  if (!install_adopted(pid, std::move(active), seen)) return;
  base::log::info(texts::kTarget, texts::kAdoptLog, pid);
  emit();
}

// Queries and parsing come before the lock to keep it short. Returns false, with nothing changed,
// if the lock is taken or the state is no longer "seen". Without an active profile the config id
// stays empty; one that does not parse still gives its id, but no selector or plan.
bool ConnectionManager::install_adopted(std::uint32_t pid, std::optional<ActiveProfile> active,
                                        const ConnectionState& seen) {
  std::string since = m_tun->connected_since().value_or(std::string());
  std::string config_id;
  std::optional<std::string> selector_tag;
  std::optional<ScopePlan> plan;
  if (active) {
    config_id = active->id;
    if (auto parsed = assemble::parse(active->raw)) {
      selector_tag = selector_of(*parsed);
      ScopePlan found = assemble::scope_plan(*parsed, TrafficScope::kSmart);
      // A plan lacking the scope tag, the direct or the proxy part is discarded as a whole.
      if (found.scope_tag && found.direct && found.proxy) plan = std::move(found);
    }
  }
  auto guard = m_op_lock.try_lock();
  if (!guard) return false;
  {
    std::lock_guard lock(m_inner_mutex);
    if (m_inner.state != seen) return false;
    m_inner.mode = ConnectMode::kTun;
    m_inner.selector = std::move(selector_tag);
    m_inner.scope_plan = std::move(plan);
    m_inner.state = Connected{config_id, pid, since, std::nullopt};
    // Taken while m_inner_mutex is held, so code needing both mutexes must lock them in this
    // order.
    std::lock_guard failed_lock(m_failed_at_mutex);
    m_failed_at.reset();
  }
  return true;
}

}  // namespace zorv_cli_lib::connection
