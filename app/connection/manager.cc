// The manager's record and primitives: snapshots, publishing, the failed state, the session
// observer, accessors and the traffic sampler slot.
#include "app/connection/manager.h"

#include <fmt/format.h>

#include "app/connection/failure.h"
#include "app/connection/manager_impl.h"
#include "app/connection/texts.h"
#include "app/profiles/config_read.h"
#include "base/log.h"
#include "tun/identity.h"

namespace zorv_cli_lib::connection {

// The constructor is private, so the object is made with `new` rather than make_shared. It has to
// live in a shared_ptr, because install_session_observer calls weak_from_this.
std::shared_ptr<ConnectionManager> ConnectionManager::create(Deps deps,
                                                             std::optional<Digests> digests) {
  if (!digests) {
    // Without an installed identity both expected digests stay empty.
    digests = Digests{};
    if (auto identity = zorv_tun::identity::try_identity()) {
      digests->runtime_sha256 = std::string(identity->runtime_sha256);
      digests->rules_archive_sha256 = std::string(identity->rules_archive_sha256);
    }
  }
  return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(deps), *digests));
}

// `deps.runtime_pools` must not be null: the clock is read from it here. m_created_at opens the
// start-up window that needs_reconcile tests.
ConnectionManager::ConnectionManager(Deps deps, Digests digests)
    : m_tun(std::move(deps.tun)),
      m_http(std::move(deps.http)),
      m_runtime(std::move(deps.runtime)),
      m_proxy(std::move(deps.proxy)),
      m_helper_refresh(std::move(deps.helper_refresh)),
      m_pools(deps.runtime_pools),
      m_mixed_ports(deps.mixed_ports),
      m_runtime_sha256(std::move(digests.runtime_sha256)),
      m_rules_archive_sha256(std::move(digests.rules_archive_sha256)),
      m_created_at(deps.runtime_pools->clock().now()) {}

ConnectionManager::~ConnectionManager() { stop_traffic(); }

ConnectionState ConnectionManager::state_copy() {
  std::lock_guard lock(m_inner_mutex);
  return m_inner.state;
}

// Copies the record in one locked step so that its fields belong together, then does the clock and
// text work without the lock.
ConnectionSnapshot ConnectionManager::snapshot() {
  ConnectionSnapshot out;
  std::optional<base::Clock::SteadyTime> connected_at;
  std::optional<std::uint16_t> proxy_port;
  {
    std::lock_guard lock(m_inner_mutex);
    out.state = m_inner.state;
    out.selected_node = m_inner.selected_node;
    connected_at = m_inner.connected_at;
    proxy_port = m_inner.proxy_port;
  }
  if (const auto* connected = std::get_if<Connected>(&out.state)) {
    base::Clock& clock = m_pools->clock();
    // connected_at is preferred because it is compared with the same clock; the `since` text is
    // only a fallback and depends on wall time. Parts of a second are dropped, so 2.9 s reads as
    // 2, and a negative span counts as 0.
    if (connected_at) {
      auto elapsed = clock.now() - *connected_at;
      if (elapsed.count() < 0) elapsed = {};
      out.uptime_seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    } else if (!connected->since.empty()) {
      out.uptime_seconds = seconds_since_rfc3339(connected->since, clock.wall_now());
    }
  }
  // The endpoint depends on the recorded port alone, not on the state.
  if (proxy_port) out.proxy_endpoint = fmt::format("127.0.0.1:{}", *proxy_port);
  return out;
}

void ConnectionManager::set_failed_at(std::optional<base::Clock::SteadyTime> at) {
  std::lock_guard lock(m_failed_at_mutex);
  m_failed_at = at;
}

// Writes only the state; mode, selector, port and connected_at stay as they were. Use
// write_idle_state to clear them.
void ConnectionManager::set_state(ConnectionState state) {
  // Read before the move below, after which `state` no longer holds a usable value.
  bool failed = std::holds_alternative<Failed>(state);
  {
    std::lock_guard lock(m_inner_mutex);
    m_inner.state = std::move(state);
  }
  // Any state other than Failed clears the time, so the reconcile window after a failure ends with
  // the next state change.
  set_failed_at(failed ? std::optional(m_pools->clock().now()) : std::nullopt);
  emit();
}

// The observer is called with no mutex held, so it may ask for a snapshot or replace itself
// without a deadlock. The shared copy keeps it alive during the call, even if set_observer swaps
// it out meanwhile.
void ConnectionManager::emit() {
  ConnectionSnapshot snap = snapshot();
  std::shared_ptr<const SnapshotObserver> observer;
  {
    std::lock_guard lock(m_observer_mutex);
    observer = m_observer;
  }
  // Two checks are needed: the pointer is null before the first set_observer, and set_observer
  // with an empty function stores a non-null pointer to it.
  if (observer && *observer) (*observer)(snap);
}

// Forgets the session but keeps selected_node, which the next connect uses. It neither stops the
// sampler nor publishes; callers do both around it.
void ConnectionManager::write_idle_state() {
  {
    std::lock_guard lock(m_inner_mutex);
    m_inner.state = Idle{};
    m_inner.mode.reset();
    m_inner.selector.reset();
    m_inner.scope_plan.reset();
    m_inner.proxy_port.reset();
    m_inner.connected_at.reset();
  }
  set_failed_at(std::nullopt);
}

void ConnectionManager::set_idle() {
  stop_traffic();
  write_idle_state();
  emit();
}

// The sampler is stopped before the failure is published. code_static supplies a view of static
// text, so the code does not depend on the lifetime of the caller's string, and an unlisted code
// is logged, published and returned as "TUN_ERROR".
AppError ConnectionManager::fail_with(std::string_view stage, std::string_view code,
                                      std::string message, std::string reason, std::string hint) {
  stop_traffic();
  AppError error{code_static(code), std::move(message), std::move(reason), std::move(hint)};
  base::log::warn(texts::kTarget, texts::kFailedLog, stage, error.code);
  set_state(Failed{std::string(error.code), error.message, error.reason, error.hint});
  return error;
}

AppError ConnectionManager::fail_with(std::string_view stage, const AppError& error) {
  return fail_with(stage, error.code, error.message, error.reason, error.hint);
}

// An override from the refresh texts replaces `message`; otherwise the refusal's own message is
// kept.
AppError ConnectionManager::refresh_failure(std::string message, std::string_view kind) {
  RefreshTexts texts = refresh_texts(kind);
  if (!texts.message_override.empty()) message = std::string(texts.message_override);
  return fail_with(texts::kStageConnect, texts.code, std::move(message), std::string(texts.reason),
                   std::string(texts.hint));
}

void ConnectionManager::set_observer(SnapshotObserver observer) {
  auto next = std::make_shared<const SnapshotObserver>(std::move(observer));
  // Declared outside the locked block so that the old observer, with whatever it captured, is
  // destroyed after the mutex is released. set_traffic_observer does the same.
  std::shared_ptr<const SnapshotObserver> previous;
  {
    std::lock_guard lock(m_observer_mutex);
    previous = std::exchange(m_observer, std::move(next));
  }
}

void ConnectionManager::set_traffic_observer(TrafficObserver observer) {
  TrafficObserver previous;
  {
    std::lock_guard lock(m_traffic_observer_mutex);
    previous = std::exchange(m_traffic_observer, std::move(observer));
  }
}

// Ends the old sampler before starting a new one. The observer is copied at this point, so a later
// set_traffic_observer takes effect only from the next start.
void ConnectionManager::start_traffic(const std::string& address, const std::string& secret) {
  stop_traffic();
  TrafficObserver observer;
  {
    std::lock_guard lock(m_traffic_observer_mutex);
    observer = m_traffic_observer;
  }
  auto sampler =
      TrafficSampler::start(m_http, address, secret, std::move(observer), m_pools->shared_clock());
  std::unique_ptr<TrafficSampler> previous;
  {
    std::lock_guard lock(m_traffic_task_mutex);
    // The slot was emptied above, but another start may have filled it since; that sampler is
    // taken out and destroyed after the unlock.
    previous = std::exchange(m_traffic_task, std::move(sampler));
  }
}

void ConnectionManager::stop_traffic() {
  std::unique_ptr<TrafficSampler> running;
  {
    std::lock_guard lock(m_traffic_task_mutex);
    // The move leaves the slot null, so stopping twice, or with nothing running, does nothing.
    running = std::move(m_traffic_task);
  }
  // Dropped outside the lock: stopping waits for the sampler thread.
}

void ConnectionManager::install_session_observer() {
  // The manager owns a share of the session and the session keeps this callback, so a strong
  // pointer here would form a cycle and neither would be freed. Call this after `create` has
  // returned: weak_from_this is empty during construction.
  std::weak_ptr<ConnectionManager> weak = weak_from_this();
  m_tun->set_state_observer([weak](const zorv_tun::session::TunState&,
                                   const zorv_tun::session::TunState& new_state,
                                   std::string_view reason) {
    if (auto manager = weak.lock()) manager->on_session_state(new_state, reason);
  });
}

// Handles a tunnel that ended by itself. It tries the operation lock without waiting, then acts
// only if a TUN connection is recorded as up, so late notices for proxy mode, idle or failed
// states change nothing.
void ConnectionManager::on_session_state(const zorv_tun::session::TunState& new_state,
                                         std::string_view reason) {
  if (new_state.is_connected()) return;
  auto guard = m_op_lock.try_lock();
  if (!guard) return;  // the operation under way owns the state
  {
    std::lock_guard lock(m_inner_mutex);
    if (m_inner.mode != ConnectMode::kTun || !std::holds_alternative<Connected>(m_inner.state)) {
      return;
    }
  }
  // Written while the operation lock is still held, so the next operation starts from a complete
  // idle record.
  write_idle_state();
  guard->release();
  stop_traffic();
  base::log::warn(texts::kTarget, texts::kSessionEndedLog, reason);
  emit();
}

bool ConnectionManager::is_tun_mode() {
  std::lock_guard lock(m_inner_mutex);
  return m_inner.mode == ConnectMode::kTun;
}

std::optional<std::string> ConnectionManager::selector() {
  std::lock_guard lock(m_inner_mutex);
  return m_inner.selector;
}

// The mode is copied first so that the state mutex is free during the call to the runtime or
// session. With no mode recorded, the tunnel session is asked.
std::optional<ClashApi> ConnectionManager::clash_api() {
  std::optional<ConnectMode> mode;
  {
    std::lock_guard lock(m_inner_mutex);
    mode = m_inner.mode;
  }
  if (mode == ConnectMode::kSystemProxy) return m_runtime->clash_api();
  return m_tun->clash_api();
}

// Does nothing unless the state is Failed. Besides the state it clears the mode, selector and port
// that set_state leaves in place on a failure.
void ConnectionManager::clear_failed() {
  if (!std::holds_alternative<Failed>(state_copy())) return;
  stop_traffic();
  write_idle_state();
  emit();
}

// Only raises the two flags: it takes no lock and waits for nothing, so it can be called while an
// operation is running.
void ConnectionManager::begin_shutdown() {
  m_cancel_requested.store(true);
  m_shutting_down.store(true);
}

// True while a connection is up or being made, and for less than 60 s after a failure or after the
// manager was built. A failure at 100 s counts up to, but not including, 160 s; an idle manager
// older than a minute gives false.
bool ConnectionManager::needs_reconcile() {
  ConnectionState state = state_copy();
  if (std::holds_alternative<Connecting>(state) || std::holds_alternative<Connected>(state)) {
    return true;
  }
  auto now = m_pools->clock().now();
  {
    std::lock_guard lock(m_failed_at_mutex);
    if (m_failed_at && now - *m_failed_at < kReconcileWindow) return true;
  }
  return now - m_created_at < kReconcileWindow;
}

// A configuration that does not parse gives the same empty list as one without nodes, so callers
// cannot tell the two apart.
std::vector<std::string> config_node_tags(std::string_view raw) {
  std::vector<std::string> tags;
  auto parsed = assemble::parse(raw);
  if (!parsed) return tags;
  for (auto& node : assemble::nodes_of(*parsed)) tags.push_back(std::move(node.tag));
  return tags;
}

}  // namespace zorv_cli_lib::connection
