// Connect: the entry with its refusals, the system-proxy branch, the TUN branch and the
// finishing steps both share.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/connection/clash_api.h"
#include "app/connection/failure.h"
#include "app/connection/manager.h"
#include "app/connection/manager_impl.h"
#include "app/connection/proxy_ports.h"
#include "app/connection/proxy_runtime.h"
#include "app/connection/texts.h"
#include "app/profiles/assemble.h"
#include "app/profiles/config_read.h"
#include "app/profiles/sanitize.h"
#include "base/log.h"
#include "sysproxy/controller.h"
#include "tun/privilege.h"

namespace zorv_cli_lib::connection {

using zorv_tun::backend::TunError;
using zorv_tun::backend::TunErrorCode;
using zorv_tun::privilege::HelperStatus;

namespace {

constexpr std::string_view kCodeShuttingDown = "SHUTTING_DOWN";
constexpr std::string_view kCodeBusy = "BUSY";
constexpr std::string_view kCodeConflict = "PROXY_CONFLICT";
constexpr std::string_view kCodePort = "PORT_UNAVAILABLE";
constexpr std::string_view kCodeRuntimeMissing = "RUNTIME_MISSING";
constexpr std::string_view kCodeRuleSetUnsupported = "RULE_SET_UNSUPPORTED";
constexpr std::string_view kCodeRuleSetMissing = "RULE_SET_MISSING";
constexpr std::string_view kCodeStartFailed = "PROXY_START_FAILED";
// Besides being reported, this code steers control flow: await_ready compares against it to end in
// the idle state instead of with an error.
constexpr std::string_view kCodeCanceled = "CANCELED";
constexpr std::string_view kCodeExited = "TUN_EXITED";
constexpr std::string_view kCodeTimeout = "READY_TIMEOUT";
constexpr std::string_view kCodeSetFailed = "PROXY_SET_FAILED";
constexpr std::string_view kCodeInternal = "INTERNAL";
constexpr std::string_view kCodeTunDenied = "TUN_DENIED";
constexpr std::string_view kCodeHelperMissing = "HELPER_MISSING";

AppError make_error(std::string_view code, std::string message, std::string_view reason = {},
                    std::string_view hint = {}) {
  return AppError{code, std::move(message), std::string(reason), std::string(hint)};
}

// Accepts exactly 64 hex digits in either letter case, so empty text fails on the length. The
// lambda takes unsigned char because std::isxdigit is undefined for negative values, which a plain
// char may hold.
bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The "rule_set" array of the configuration's route, when there is one.
const base::json* rule_sets(const base::json& config) {
  // The kind is checked at each level before looking inside, so a missing or mistyped part gives
  // nullptr. The returned pointer refers into config and holds as long as config is neither
  // changed nor destroyed.
  if (!config.is_object()) return nullptr;
  auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return nullptr;
  auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return nullptr;
  return &*sets;
}

// Lowers the in-flight count however the connect ends.
class InFlight {
 public:
  // The counter is held by reference and must outlive this object. Copying is deleted because a
  // copy would lower the count a second time for one increase.
  explicit InFlight(std::atomic<std::uint32_t>& count) : m_count(count) { ++m_count; }
  ~InFlight() { --m_count; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::uint32_t>& m_count;
};

}  // namespace

// Runs one connect at a time: waits for the operation lock, settles what the present state allows,
// then hands over to the branch for the profile's mode. Both branches end in finish.
AppResult<ConnectionSnapshot> ConnectionManager::connect(const Profile& profile,
                                                         const std::string& raw) {
  // Raised before the lock is taken, so a connect still waiting behind another operation is
  // counted too.
  InFlight in_flight(m_connects_in_flight);
  base::AsyncLock::Guard guard = m_op_lock.lock();
  // Tested with the lock held, so a shutdown that began while this call was waiting is noticed
  // here.
  if (m_shutting_down.load()) {
    return base::fail(make_error(kCodeShuttingDown, std::string(texts::kShuttingDownMsg), {},
                                 texts::kShuttingDownHint));
  }
  // Cleared at the start of the attempt; a cancel left over from an earlier connect would
  // otherwise end this one in the first round of wait_ready_with.
  m_cancel_requested.store(false);
  // Taken after the lock, so the time logged by finish leaves out the wait for an earlier
  // operation.
  base::Clock::SteadyTime started = m_pools->clock().now();
  base::log::info(texts::kTarget, texts::kStartingLog, profile.id);

  ConnectionState state = state_copy();
  if (std::holds_alternative<Connecting>(state) || std::holds_alternative<Disconnecting>(state)) {
    return base::fail(make_error(kCodeBusy, std::string(texts::kBusyMsg), {}, texts::kBusyHint));
  }
  if (const auto* connected = std::get_if<Connected>(&state)) {
    // Connecting again to the profile in use changes nothing and returns the current snapshot.
    // Another profile first takes the present connection down, and a failure there ends this
    // connect.
    if (connected->config_id == profile.id) return snapshot();
    TRY_VOID(disconnect_locked());
  }
  // The modes parse into different trees, base::json here and a LeanDoc for the tunnel, hence the
  // two overloads of prepare and the two preflight methods.
  if (profile.connect_mode == ConnectMode::kSystemProxy) {
    auto parsed = assemble::parse(raw);
    if (!parsed) return base::fail(fail_with(texts::kStageConnect, parsed.error()));
    return connect_proxy(profile, raw, std::move(*parsed), started);
  }
  auto parsed = assemble::parse_doc(raw);
  if (!parsed) return base::fail(fail_with(texts::kStageConnect, parsed.error()));
  return connect_tun(profile, raw, std::move(*parsed), started);
}

// Runs before a process is started. It wants a well-formed runtime digest and, in system-proxy
// mode, rule sets of type "remote": a "local" entry or one without a type is refused, while an
// empty or absent array passes.
AppResult<void> ConnectionManager::preflight_proxy(const base::json& config) {
  if (!is_digest(m_runtime_sha256)) {
    return base::fail(make_error(kCodeRuntimeMissing, std::string(texts::kRuntimeMissingMsg),
                                 texts::kRuntimeMissingReason, texts::kReinstallHint));
  }
  if (const base::json* sets = rule_sets(config)) {
    for (const auto& entry : *sets) {
      // For an entry that is not an object, end() just gives type a value; the is_object test
      // comes first in the condition below, so type is not looked at in that case.
      auto type = entry.is_object() ? entry.find("type") : entry.end();
      if (!entry.is_object() || type == entry.end() || !type->is_string() ||
          type->get_ref<const std::string&>() != "remote") {
        return base::fail(make_error(kCodeRuleSetUnsupported,
                                     std::string(texts::kRuleSetUnsupportedMsg), {},
                                     texts::kRuleSetUnsupportedHint));
      }
    }
  }
  return {};
}

// The tunnel's counterpart accepts rule sets without looking at their type but then wants a
// well-formed archive digest. A configuration without rule sets passes whatever that digest holds.
AppResult<void> ConnectionManager::preflight(const base::LeanValue& config) {
  if (!is_digest(m_runtime_sha256)) {
    return base::fail(make_error(kCodeRuntimeMissing, std::string(texts::kRuntimeMissingMsg),
                                 texts::kRuntimeMissingReason, texts::kReinstallHint));
  }
  const base::LeanValue* route = config.find("route");
  const base::LeanValue* sets = route != nullptr ? route->find("rule_set") : nullptr;
  if (sets != nullptr && !sets->empty() && !is_digest(m_rules_archive_sha256)) {
    return base::fail(make_error(kCodeRuleSetMissing, std::string(texts::kRuleSetMissingMsg),
                                 texts::kRuleSetMissingReason, texts::kReinstallHint));
  }
  return {};
}

// Polls the controller, and the order of the checks decides the outcome: cancel or shutdown, then
// a dead core, then the probe, then the deadline. Since the deadline is tested after a failed
// probe, the wait can run past kReadyTimeout by about one pause and one probe of up to 1 s.
AppResult<void> ConnectionManager::wait_ready_with(const std::function<bool()>& alive,
                                                   std::string_view exited_msg,
                                                   TimeoutText timeout_msg,
                                                   const std::string& address,
                                                   const std::string& secret) {
  base::Clock& clock = m_pools->clock();
  auto deadline = clock.now() + kReadyTimeout;
  while (true) {
    if (m_cancel_requested.load() || m_shutting_down.load()) {
      return base::fail(
          make_error(kCodeCanceled, std::string(texts::kCanceledMsg), {}, texts::kCanceledHint));
    }
    // Reports a core that has ended at once, with its own text, instead of probing a dead address
    // until the time-out.
    if (!alive()) {
      return base::fail(make_error(kCodeExited, std::string(exited_msg), {}, texts::kExitedHint));
    }
    if (clash_version(m_http, address, secret)) return {};
    if (clock.now() >= deadline) {
      // The text arrives as a parameter, so it is formatted at run time with vformat. seconds is a
      // named variable because make_format_args keeps references to its arguments.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kReadyTimeout).count();
      return base::fail(make_error(kCodeTimeout,
                                   fmt::vformat(timeout_msg, fmt::make_format_args(seconds)), {},
                                   texts::kTimeoutHint));
    }
    clock.sleep_for(kReadyPoll);
  }
}

auto ConnectionManager::prepare(base::json parsed, const assemble::AssembleOptions& options)
    -> AppResult<Prepared> {
  // Has to be read first, because assembly moves the tree away.
  std::optional<std::string> selector_tag = selector_of(parsed);
  // The parsed tree is not needed past this point: assembly takes it over instead of copying.
  auto assembled = assemble::assemble(std::move(parsed), options);
  if (!assembled) return base::fail(fail_with(texts::kStageConnect, assembled.error()));
  return Prepared{std::move(*assembled), std::move(selector_tag)};
}

auto ConnectionManager::prepare(base::LeanDoc parsed, const assemble::AssembleOptions& options)
    -> AppResult<PreparedDoc> {
  // Same order as in the other overload: the tag is copied out as its own string before the
  // document is moved.
  std::optional<std::string> selector_tag = selector_of(parsed.root());
  auto assembled = assemble::assemble(std::move(parsed), options);
  if (!assembled) return base::fail(fail_with(texts::kStageConnect, assembled.error()));
  return PreparedDoc{std::move(*assembled), std::move(selector_tag)};
}

// Writes the mode, selector, scope, port and state under one lock, so a reader holding it does not
// see the new state beside the previous connect's data. emit() comes after the block and so does
// not run with m_inner_mutex held.
void ConnectionManager::enter_connecting(const Profile& profile, ConnectMode mode,
                                         const ScopePlan& plan,
                                         const std::optional<std::string>& selector,
                                         std::optional<std::uint16_t> proxy_port) {
  {
    std::lock_guard lock(m_inner_mutex);
    m_inner.mode = mode;
    m_inner.selector = selector;
    // An empty plan is stored as no plan, so readers have one form of "nothing" to test.
    m_inner.scope_plan = plan.empty() ? std::nullopt : std::optional(plan);
    m_inner.proxy_port = proxy_port;
    m_inner.state = Connecting{profile.id};
  }
  emit();
}

// For the case where the blocking call itself broke, not where the start it ran was refused.
// Callers test the outer result for this and then the inner one.
AppError ConnectionManager::start_broke(const std::string& text) {
  return fail_with(texts::kStageConnect, kCodeInternal, fmt::format(texts::kStartThreadMsg, text),
                   {}, {});
}

// An empty return means the core is ready and the connect goes on; otherwise the value is the
// connect's final result. A cancel is not an error: it ends in idle with an ordinary snapshot,
// while an exit or a time-out goes through fail_with.
std::optional<AppResult<ConnectionSnapshot>> ConnectionManager::await_ready(
    const std::function<bool()>& alive, std::string_view exited_msg, TimeoutText timeout_msg,
    const std::string& address, const std::string& secret, const std::function<void()>& stop) {
  auto ready = wait_ready_with(alive, exited_msg, timeout_msg, address, secret);
  if (ready) return std::nullopt;
  (void)on_blocking(stop);
  // stop has been run by this point, so idle is not set ahead of the attempt to end the core.
  if (ready.error().code == kCodeCanceled) {
    set_idle();
    return snapshot();
  }
  return base::fail(fail_with(texts::kStageConnect, ready.error()));
}

// Goes from checks to ports, assembly, process start and readiness, and switches the system proxy
// on last: done earlier, it would send the system's traffic to a port that is not being served
// yet.
AppResult<ConnectionSnapshot> ConnectionManager::connect_proxy(const Profile& profile,
                                                               const std::string& raw,
                                                               base::json parsed,
                                                               base::Clock::SteadyTime started) {
  const std::string_view stage = texts::kStageConnect;
  // Comes before the conflict check, so conflicting_owner looks at the settings as they are after
  // recovery.
  m_proxy->recover_on_startup();
  if (auto owner = m_proxy->conflicting_owner()) {
    return base::fail(fail_with(stage, kCodeConflict, fmt::format(texts::kConflictMsg, *owner), {},
                                std::string(texts::kConflictHint)));
  }
  mark("system proxy checks");
  auto mixed_port = proxy_ports::free_port_in(m_mixed_ports.first, m_mixed_ports.last);
  if (!mixed_port) {
    return base::fail(
        fail_with(stage, kCodePort,
                  fmt::format(texts::kMixedPortMsg, m_mixed_ports.first, m_mixed_ports.last), {},
                  std::string(texts::kMixedPortHint)));
  }
  auto clash_port = proxy_ports::clash_port();
  if (!clash_port) {
    return base::fail(fail_with(stage, kCodePort, std::string(texts::kClashPortMsg), {},
                                std::string(texts::kClashPortHint)));
  }
  mark("ports");
  // One value goes both into the configuration and into the start call, and the two must agree for
  // the controller to accept the requests that follow.
  std::string secret = random_secret();
  assemble::AssembleOptions options;
  options.secret = secret;
  options.mixed_port = *mixed_port;
  options.clash_port = *clash_port;
  options.mode = ConnectMode::kSystemProxy;
  options.scope = profile.traffic_scope;
  Prepared prepared = TRY(prepare(std::move(parsed), options));
  // Checks the assembled configuration, not the profile's text, so it judges what the core would
  // be given.
  if (auto ok = preflight_proxy(prepared.assembled.config); !ok) {
    return base::fail(fail_with(stage, ok.error()));
  }
  mark("assembly");

  enter_connecting(profile, ConnectMode::kSystemProxy, prepared.assembled.plan, prepared.selector,
                   *mixed_port);
  auto start = on_blocking([&] {
    return m_runtime->start(profile.id, prepared.assembled.config, *clash_port, secret,
                            *mixed_port);
  });
  // Two layers of failure: the outer one means the blocking call did not complete, the inner one
  // that the runtime could not start the core.
  if (!start) return base::fail(start_broke(start.error()));
  if (!*start) {
    return base::fail(fail_with(stage, kCodeStartFailed,
                                fmt::format(texts::kStartFailedMsg, start->error()), {},
                                std::string(texts::kStartFailedHint)));
  }
  const proxy_runtime::StartedProxy& core = start->value();
  mark("process start");

  // The process is running from here on, so a stop action is passed along; without it a cancelled
  // or timed-out connect would leave the core behind.
  if (auto ended = await_ready([this] { return m_runtime->is_alive(); }, texts::kCoreExitedMsg,
                               texts::kCoreTimeoutMsg, core.address, core.secret,
                               [this] { (void)m_runtime->stop(); })) {
    return std::move(*ended);
  }
  mark("core readiness");

  // Taken from the started core, so the system setting points at the port the runtime reports.
  std::uint16_t port = core.mixed_port;
  auto enabled = on_blocking([&] { return m_proxy->enable(port); });
  if (!enabled) {
    return base::fail(fail_with(stage, kCodeInternal,
                                fmt::format(texts::kSetThreadMsg, enabled.error()), {}, {}));
  }
  // The core is running but the system proxy could not be set, so it is stopped before the failure
  // is returned.
  if (!*enabled) {
    (void)on_blocking([this] { return m_runtime->stop(); });
    return base::fail(fail_with(stage, kCodeSetFailed,
                                fmt::format(texts::kSetFailedMsg, enabled->error()), {},
                                std::string(texts::kSetFailedHint)));
  }
  mark("system proxy apply");
  return finish(profile, raw, core.address, core.secret, core.pid, ConnectMode::kSystemProxy,
                started);
}

// Assembles, restricts, checks and serialises the configuration before the helper is asked for, so
// an unusable profile is refused without involving it. Availability, refresh, launch and readiness
// follow in that order.
AppResult<ConnectionSnapshot> ConnectionManager::connect_tun(const Profile& profile,
                                                             const std::string& raw,
                                                             base::LeanDoc parsed,
                                                             base::Clock::SteadyTime started) {
  const std::string_view stage = texts::kStageConnect;
  assemble::AssembleOptions options;
  // No local port, a controller port of 0 and no secret are set here: in this mode the address and
  // secret come back with the launch, in tunnel.api.
  options.mixed_port = std::nullopt;
  options.clash_port = 0;
  options.mode = ConnectMode::kTun;
  options.scope = profile.traffic_scope;
  PreparedDoc prepared = TRY(prepare(std::move(parsed), options));
  // Done before preflight and serialising, so the bytes handed to the launch are those of the
  // configuration that was checked.
  auto restricted = assemble::sanitize_for_helper(std::move(prepared.assembled.config));
  if (!restricted) return base::fail(fail_with(stage, restricted.error()));
  if (auto ok = preflight(restricted->root()); !ok) {
    return base::fail(fail_with(stage, ok.error()));
  }
  auto bytes = restricted->dump_compact();
  if (!bytes) {
    return base::fail(fail_with(stage, kCodeInternal,
                                fmt::format(texts::kSerializeMsg, bytes.error().message), {}, {}));
  }

  auto backend = m_tun->backend();
  auto availability = on_blocking([&] { return backend->ensure_available(); });
  if (!availability) {
    return base::fail(
        make_error(kCodeInternal, fmt::format(texts::kAuthThreadMsg, availability.error())));
  }
  if (!*availability) {
    const TunError& error = availability->error();
    // The details go to the log, while the returned error carries the message, reason and hint.
    if (error.details) {
      base::log::warn(texts::kTarget, texts::kPreflightDiagLog, error.details->dump());
    }
    std::string message = error.message;
    std::string_view code = tun_code(error.code);
    // A denial is something the user can lift, so the login items are opened and the backend's
    // message gives way to the approval text.
    if (error.code == TunErrorCode::kTunDenied) {
      zorv_tun::privilege::open_login_items();
      code = kCodeTunDenied;
      message = approval_message();
    }
    return base::fail(fail_with(stage, code, std::move(message),
                                std::string(user_reason(error.code)),
                                std::string(hint_for(error.code))));
  }
  // A successful call can still report that the helper is not usable: kEnabled alone goes on, a
  // pending approval is handled like a denial, and other values count as not ready.
  switch (availability->value()) {
    case HelperStatus::kEnabled:
      break;
    case HelperStatus::kRequiresApproval:
      zorv_tun::privilege::open_login_items();
      return base::fail(fail_with(stage, kCodeTunDenied, approval_message(),
                                  std::string(texts::kNotAllowedReason),
                                  std::string(hint_for(TunErrorCode::kTunDenied))));
    default:
      return base::fail(fail_with(stage, kCodeHelperMissing, std::string(texts::kHelperNotReadyMsg),
                                  std::string(texts::kHelperNotReadyReason),
                                  std::string(hint_for(TunErrorCode::kHelperMissing))));
  }

  // Placed ahead of enter_connecting, so a refused refresh ends the connect before the state moves
  // to Connecting.
  if (m_helper_refresh) {
    auto refresher = m_helper_refresh;
    auto refusal = on_blocking([&] { return refresher->ensure_current_for_connect(); });
    if (!refusal) {
      return base::fail(
          make_error(kCodeInternal, fmt::format(texts::kRefreshThreadMsg, refusal.error())));
    }
    // The outer result says whether the call ran, the optional inside it whether there is a
    // refusal. An empty optional lets the connect continue.
    if (*refusal && refusal->has_value()) {
      return base::fail(refresh_failure((*refusal)->message, (*refusal)->kind));
    }
  }

  enter_connecting(profile, ConnectMode::kTun, prepared.assembled.plan, prepared.selector,
                   std::nullopt);
  zorv_tun::session::TunLaunchMeta meta;
  meta.config_id = profile.id;
  meta.profile_name = profile.name;
  meta.node = selected_node();
  // Registering and launching share one blocking task, and the slot from begin_launch goes
  // straight into launch_registered.
  auto launched = on_blocking([&] {
    zorv_tun::session::LaunchSlot slot = m_tun->begin_launch(profile.id);
    return m_tun->launch_registered(slot, *bytes, meta);
  });
  if (!launched) return base::fail(start_broke(launched.error()));
  if (!*launched) {
    const TunError& error = launched->error();
    if (error.details) {
      base::log::warn(texts::kTarget, texts::kStartDiagLog, error.details->dump());
    }
    return base::fail(fail_with(stage, tun_code(error.code), error.message,
                                std::string(user_reason(error.code)),
                                std::string(hint_for(error.code))));
  }
  const zorv_tun::session::Started& tunnel = launched->value();

  // Liveness is asked of the tunnel session in each round of the wait. Giving up takes two steps,
  // stopping the tunnel within a deadline and then restoring DNS, so a failed or cancelled connect
  // does not skip the second.
  if (auto ended =
          await_ready([this] { return m_tun->status().is_connected(); }, texts::kTunExitedMsg,
                      texts::kTunTimeoutMsg, tunnel.api.address, tunnel.api.secret,
                      [this] {
                        (void)m_tun->stop_with_deadline(kTunStopDeadline);
                        (void)m_tun->restore_dns();
                      })) {
    return std::move(*ended);
  }
  return finish(profile, raw, tunnel.api.address, tunnel.api.secret, tunnel.pid, ConnectMode::kTun,
                started);
}

// The last stage of both modes: applies the chosen node, reads back the live one, stores Connected
// and verifies the node. Its own emit() and the start of traffic reading come after verification,
// so they are skipped for a connection that fails it.
AppResult<ConnectionSnapshot> ConnectionManager::finish(const Profile& profile,
                                                        const std::string& raw,
                                                        const std::string& address,
                                                        const std::string& secret,
                                                        std::uint32_t pid, ConnectMode mode,
                                                        base::Clock::SteadyTime started) {
  std::optional<std::string> chosen = selected_node();
  // The result is dropped because a failed switch does not end the connect; the read-back on the
  // next line tells which node is in use.
  if (chosen) (void)switch_live(address, secret, *chosen);
  std::optional<std::string> live = read_live_node(address, secret);
  // The live node wins over the chosen one: chosen A with live B gives B, chosen A with no
  // readable answer gives A, and neither gives an empty value.
  std::optional<std::string> node = live ? live : chosen;
  std::string since;
  // Asked before m_inner_mutex is taken, so the tunnel session is not called under that lock. The
  // text stays empty in system-proxy mode or when the session has no time to report.
  if (mode == ConnectMode::kTun) since = m_tun->connected_since().value_or(std::string());
  {
    std::lock_guard lock(m_inner_mutex);
    // Written in the same locked step as the state, so selected_node and the node inside Connected
    // agree.
    m_inner.selected_node = node;
    if (mode == ConnectMode::kSystemProxy) m_inner.connected_at = m_pools->clock().now();
    m_inner.state = Connected{profile.id, pid, since, node};
  }

  // The tags come from the profile's text, which is why raw is passed down both branches although
  // the parsed tree has been moved into assembly.
  auto verified = verify_connected_node(address, secret, config_node_tags(raw));
  mark("node verification");
  if (!verified) {
    // The state is already Connected here, so returning the error is not enough and the connection
    // has to be taken down, by the route for its mode. If that fails too, its failure is returned
    // in place of the verification error.
    TRY_VOID(mode == ConnectMode::kSystemProxy ? disconnect_proxy_locked() : disconnect_locked());
    return base::fail(fail_with(texts::kStageConnect, verified.error()));
  }
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_pools->clock().now() - started);
  base::log::info(texts::kTarget, texts::kConnectedLog, profile.id,
                  mode == ConnectMode::kTun ? "tun" : "system_proxy", pid, elapsed.count());
  // Begins after the last step that can fail, so the failure path above has no traffic reading of
  // this connect to end.
  start_traffic(address, secret);
  emit();
  mark("publish");
  return snapshot();
}

}  // namespace zorv_cli_lib::connection
