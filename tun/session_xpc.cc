/*
 * Runs the tunnel through its life: a launch gets a number from begin_launch, launch_registered
 * sends the start, and the reply enters the shared tunnel record only if that number is still
 * pending. Status calls then compare the record with the backend and refresh it, drop it and tell
 * the observer, or take over a running tunnel when nothing is recorded. A status answer is applied
 * only if the recorded pid has not changed meanwhile, so a slow one cannot overwrite a newer
 * tunnel. Stopping withdraws the pending launch first and empties the record once the backend has
 * stopped.
 */
#include "tun/session_xpc.h"

#include <fmt/format.h>

#include "base/log.h"
#include "tun/backend_macos.h"

namespace zorv_tun::session {
namespace {

using namespace std::chrono_literals;
using backend::TunError;
using backend::TunErrorCode;

constexpr std::string_view kTarget = "zorv_tun::session";

constexpr std::string_view kCancelledMsg = "这次连接已被新的操作取消";
constexpr std::string_view kSupersededLog =
    "启动已被取代，交给新连接的替换语义收掉旧实例 pid={} config={}";
constexpr std::string_view kCancelledLog = "启动被取消，停掉 helper 刚拉起的实例 pid={} config={}";
constexpr std::string_view kStatusFailedLog = "复核 TUN 状态失败，暂时保留已连接（下次再试）：{}";
constexpr std::string_view kShuttingDownLog =
    "TUN 后端报告租约已断开、隧道即将停止，连接状态回到未连接：{}";
constexpr std::string_view kExitedLog = "TUN 后端报告运行时已退出，连接状态回到未连接";
constexpr std::string_view kAdoptLeaseLostLog = "helper 报告租约已断开、隧道即将停止，暂不接手：{}";
constexpr std::string_view kAdoptFailedLog = "探测 TUN 状态失败，暂不接手（下次再试）：{}";
constexpr std::string_view kCancelStopFailedLog = "取消后补停失败：{}";

constexpr std::string_view kReasonExited = "runtime_exited";
constexpr std::string_view kReasonShuttingDown = "helper_shutting_down";

// The age is cut to whole seconds before it is compared: 4.9 s counts as 4 and is answered from
// the record, 5.0 s asks the helper.
constexpr auto kStatusFreshness = 5s;
constexpr auto kCancelStopDeadline = 10s;

TunError cancelled() {
  return TunError::make(TunErrorCode::kCancelled, std::string(kCancelledMsg));
}

// Clears the stopping flag when a stop ends, however it ends.
class StoppingFlag {
 public:
  // While the flag is set, status() still forgets a tunnel that has ended but does not notify, so
  // a requested stop is not reported as a lost connection.
  explicit StoppingFlag(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
  ~StoppingFlag() { m_flag = false; }
  StoppingFlag(const StoppingFlag&) = delete;
  StoppingFlag& operator=(const StoppingFlag&) = delete;

 private:
  std::atomic<bool>& m_flag;
};

}  // namespace

std::shared_ptr<XpcTunSession> XpcTunSession::create(
    std::shared_ptr<privilege::Registration> registration) {
  // Copied before the registration is moved into the backend, which leaves this pointer null.
  const std::string kind(registration->kind());
  auto backend = std::make_shared<backend::macos::MacXpcBackend>(std::move(registration));
  return with_backend(std::move(backend), kind);
}

std::shared_ptr<XpcTunSession> XpcTunSession::with_backend(
    std::shared_ptr<backend::TunBackend> backend, std::string_view kind,
    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<XpcTunSession>(std::move(backend), kind, std::move(clock));
}

XpcTunSession::XpcTunSession(std::shared_ptr<backend::TunBackend> backend, std::string_view kind,
                             std::shared_ptr<base::Clock> clock)
    : m_backend(std::move(backend)), m_kind(kind), m_clock(std::move(clock)) {}

// Replaces any pending launch, which cancels it: once generation 2 is stored, a commit for
// generation 1 no longer matches.
LaunchSlot XpcTunSession::begin_launch(std::string_view config_id) {
  const std::uint64_t generation = ++m_generation;
  std::lock_guard lock(m_launching_mutex);
  m_launching = Launching{std::string(config_id), generation, false};
  return LaunchSlot(this, generation);
}

bool XpcTunSession::launch_in_progress(std::uint64_t generation) {
  std::lock_guard lock(m_launching_mutex);
  return m_launching && m_launching->generation == generation;
}

// The generation check lets an old slot be released late: releasing 1 while 2 is pending leaves 2
// in place.
void XpcTunSession::release_launch(std::uint64_t generation) {
  std::lock_guard lock(m_launching_mutex);
  if (m_launching && m_launching->generation == generation) m_launching.reset();
}

// A start already sent is not recalled here; launch_registered finds its launch gone at commit and
// deals with the new core itself.
bool XpcTunSession::cancel_launch() {
  std::lock_guard lock(m_launching_mutex);
  const bool had = m_launching.has_value();
  m_launching.reset();
  return had;
}

bool XpcTunSession::is_launching() {
  std::lock_guard lock(m_launching_mutex);
  return m_launching.has_value();
}

backend::TunResult<Started> XpcTunSession::launch_registered(LaunchSlot& slot, std::string config,
                                                             TunLaunchMeta meta) {
  if (slot.cancelled()) return base::fail(cancelled());
  if (auto available = m_backend->ensure_available(); !available) {
    return base::fail(available.error());
  }
  if (slot.cancelled()) return base::fail(cancelled());
  // Set before the call and left set if it fails, since an error does not prove that no core came
  // up. stop_with_deadline relies on this.
  m_start_may_be_live = true;
  {
    std::lock_guard lock(m_launching_mutex);
    // If this launch has been overtaken, the entry belongs to a newer one whose start must not be
    // marked as sent.
    if (m_launching && m_launching->generation == slot.generation()) {
      m_launching->start_sent = true;
    }
  }
  auto reply = m_backend->start(config);
  if (!reply) return base::fail(reply.error());
  if (commit(slot, *reply, meta)) return Started{reply->api, reply->pid};

  // A newer launch that has sent its start, or has already committed its tunnel, owns the
  // helper's one core now: stopping here would end that tunnel.
  bool newer_sent = false;
  {
    // Both facts are read under one lock because commit moves a launch from pending to committed
    // under it. With slot 3 overtaken by 4, the core is stopped while 4 is still unsent, and left
    // alone once 4 has sent its start or committed (4 > 3).
    std::lock_guard lock(m_launching_mutex);
    newer_sent =
        (m_launching && m_launching->start_sent) || m_committed_generation > slot.generation();
  }
  if (newer_sent) {
    base::log::warn(kTarget, kSupersededLog, reply->pid, meta.config_id);
  } else {
    base::log::warn(kTarget, kCancelledLog, reply->pid, meta.config_id);
    stop_backend_only();
  }
  return base::fail(cancelled());
}

bool XpcTunSession::commit(LaunchSlot& slot, const backend::StartReply& reply,
                           const TunLaunchMeta& meta) {
  // Held from the check to the end, so a cancel either comes first and makes this fail, or comes
  // later and finds nothing pending.
  std::lock_guard lock(m_launching_mutex);
  if (!m_launching || m_launching->generation != slot.generation()) return false;
  {
    std::lock_guard tunnel_lock(m_tunnel_mutex);
    // The whole record is replaced, so nothing of an earlier tunnel survives. The probe time is
    // set too, so the helper is not asked again for the first 5 s.
    m_tunnel = Tunnel{
        .pid = reply.pid,
        .meta = meta,
        .since = reply.since,
        .api = reply.api,
        .dns = backend::DnsHijack{reply.dns_applied, reply.dns_reason},
        .last_probe = m_clock->now(),
    };
  }
  m_launching.reset();
  m_committed_generation = slot.generation();
  slot.commit();
  return true;
}

std::optional<std::uint32_t> XpcTunSession::cached_pid() {
  std::lock_guard lock(m_tunnel_mutex);
  return m_tunnel.pid;
}

// When several callers see the same tunnel end, only one gets true and notifies. An empty record
// matches no pid.
bool XpcTunSession::claim(std::uint32_t pid) {
  std::lock_guard lock(m_tunnel_mutex);
  if (m_tunnel.pid != pid) return false;
  m_tunnel = {};
  return true;
}

void XpcTunSession::clear_state() {
  std::lock_guard lock(m_tunnel_mutex);
  m_tunnel = {};
}

// An empty `expected` matches only an empty record. Start time and controller keep their old
// values when the snapshot lacks them; meta is not written, so a tunnel taken into an empty record
// has none.
bool XpcTunSession::adopt(const backend::TunSnapshot& snapshot, std::uint32_t pid,
                          std::optional<std::uint32_t> expected) {
  std::lock_guard lock(m_tunnel_mutex);
  if (m_tunnel.pid != expected) return false;
  m_tunnel.pid = pid;
  if (snapshot.since) m_tunnel.since = snapshot.since;
  if (snapshot.api) m_tunnel.api = snapshot.api;
  m_tunnel.dns = backend::DnsHijack{snapshot.dns_applied, snapshot.dns_reason};
  m_tunnel.last_probe = m_clock->now();
  return true;
}

void XpcTunSession::notify(std::uint32_t old_pid, std::string_view reason) {
  StateObserver observer;
  {
    // The observer is copied out and called after unlocking, so it may call back into the session;
    // one replaced meanwhile can still get this last call.
    std::lock_guard lock(m_observer_mutex);
    observer = m_observer;
  }
  if (observer) observer(TunState::connected(old_pid), TunState::not_connected(), reason);
}

TunState XpcTunSession::status() {
  std::optional<std::uint32_t> cached;
  {
    std::lock_guard lock(m_tunnel_mutex);
    cached = m_tunnel.pid;
    if (cached) {
      const auto now = m_clock->now();
      if (m_tunnel.last_probe && std::chrono::duration_cast<std::chrono::seconds>(
                                     now - *m_tunnel.last_probe) < kStatusFreshness) {
        return TunState::connected(*cached);
      }
      // Stamped before asking, so other callers answer from the record meanwhile. A failed probe
      // is therefore also not repeated until 5 s have passed.
      m_tunnel.last_probe = now;
    }
  }
  if (cached) {
    const std::uint32_t pid = *cached;
    auto snapshot = m_backend->status();
    if (!snapshot) {
      // Only this code is taken to mean that the tunnel is ending. Other errors say nothing about
      // the core, so the connection is kept.
      if (snapshot.error().wire_code() != "precondition_failed") {
        base::log::debug(kTarget, kStatusFailedLog, snapshot.error().message);
        return TunState::connected(pid);
      }
      if (claim(pid)) {
        base::log::warn(kTarget, kShuttingDownLog, snapshot.error().message);
        if (!m_stopping) notify(pid, kReasonShuttingDown);
      }
      return TunState::not_connected();
    }
    if (snapshot->pid) {
      // The reported pid may differ from the recorded one, say 120 instead of 100; the record then
      // moves to 120 without a notification.
      if (!adopt(*snapshot, *snapshot->pid, pid)) return status_cached();
      return TunState::connected(*snapshot->pid);
    }
    if (claim(pid)) {
      base::log::warn(kTarget, "{}", kExitedLog);
      if (!m_stopping) notify(pid, kReasonExited);
    }
    return TunState::not_connected();
  }

  auto availability = m_backend->availability();
  if (!availability || *availability != privilege::HelperStatus::kEnabled) {
    // Reset so that the first call after the helper becomes enabled probes again.
    m_adoption_probed = false;
    return TunState::not_connected();
  }
  std::lock_guard adoption(m_adoption_mutex);
  // Read again under the adoption lock, since another caller's probe or a launch may have filled
  // the record while this one waited.
  if (const auto committed = cached_pid()) return TunState::connected(*committed);
  // An answer of "nothing running" leaves the flag set, so later calls do not ask again; a failed
  // probe clears it and is retried.
  if (m_adoption_probed.exchange(true)) return TunState::not_connected();
  auto snapshot = m_backend->status();
  if (!snapshot) {
    if (snapshot.error().wire_code() == "precondition_failed") {
      base::log::debug(kTarget, kAdoptLeaseLostLog, snapshot.error().message);
    } else {
      base::log::debug(kTarget, kAdoptFailedLog, snapshot.error().message);
    }
    m_adoption_probed = false;
    return TunState::not_connected();
  }
  if (!snapshot->pid) return TunState::not_connected();
  // A launch that committed while the helper was asked keeps its own record.
  if (!adopt(*snapshot, *snapshot->pid, std::nullopt)) return status_cached();
  return TunState::connected(*snapshot->pid);
}

TunState XpcTunSession::status_cached() {
  if (const auto pid = cached_pid()) return TunState::connected(*pid);
  return TunState::not_connected();
}

std::optional<std::string> XpcTunSession::connected_since() {
  // Must come before the lock below: status() takes the same non-recursive mutex. If the tunnel is
  // lost in between, the result is empty.
  if (!status().is_connected()) return std::nullopt;
  std::lock_guard lock(m_tunnel_mutex);
  return m_tunnel.since;
}

std::optional<backend::ClashApi> XpcTunSession::clash_api() {
  if (!status().is_connected()) return std::nullopt;
  std::lock_guard lock(m_tunnel_mutex);
  return m_tunnel.api;
}

std::optional<TunLaunchMeta> XpcTunSession::meta() {
  std::lock_guard lock(m_tunnel_mutex);
  return m_tunnel.meta;
}

std::optional<backend::DnsHijack> XpcTunSession::dns() {
  std::lock_guard lock(m_tunnel_mutex);
  return m_tunnel.dns;
}

backend::TunResult<void> XpcTunSession::stop_with_deadline(std::chrono::milliseconds deadline) {
  StoppingFlag stopping(m_stopping);
  cancel_launch();
  // Read before the helper is asked, because a concurrent status() may clear the pid during the
  // stop.
  const bool had_pid = cached_pid().has_value();
  const bool may_be_live = m_start_may_be_live;
  auto stopped = m_backend->stop_with_deadline(deadline);
  if (stopped) {
    m_start_may_be_live = false;
    clear_state();
    return {};
  }
  // A missing helper counts as stopped only if no pid is recorded and no start was attempted since
  // the last successful stop. Otherwise the error is returned and the record kept.
  if (stopped.error().code == TunErrorCode::kHelperMissing && !had_pid && !may_be_live) {
    clear_state();
    return {};
  }
  return stopped;
}

// Unlike stop_with_deadline, leaves the pending launch alone, since it may be a newer one that has
// yet to send its start. A failure is only logged, because the caller reports the cancellation
// either way.
void XpcTunSession::stop_backend_only() {
  StoppingFlag stopping(m_stopping);
  auto stopped = m_backend->stop_with_deadline(kCancelStopDeadline);
  if (stopped) {
    m_start_may_be_live = false;
    clear_state();
  } else {
    base::log::warn(kTarget, kCancelStopFailedLog, stopped.error().message);
  }
}

backend::TunResult<void> XpcTunSession::restore_dns() { return m_backend->restore_dns(); }
backend::TunResult<void> XpcTunSession::flush_dns() { return m_backend->flush_dns(); }

void XpcTunSession::set_state_observer(StateObserver observer) {
  std::lock_guard lock(m_observer_mutex);
  m_observer = std::move(observer);
}

}  // namespace zorv_tun::session
