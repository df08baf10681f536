/*
 * Carries the tunnel operations to the privileged helper over XPC and repairs the helper's
 * registration when it looks dead. Requests go out with a time limit, and their XPC failures are
 * mapped to tunnel errors whose details say where the failure arose. Before a repair, a status
 * probe and launchd's own view of the job separate a helper that is gone from one that is merely
 * busy. A start goes through short connection retries, then a watch on the status after a timeout,
 * then at most one repair followed by a second round. The only state guarded by the mutex is the
 * cached availability answer.
 */
#include "tun/backend_macos.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "tun/identity.h"

namespace zorv_tun::backend::macos {
namespace {

using namespace std::chrono_literals;
using privilege::HelperStatus;

constexpr std::string_view kTarget = "zorv_tun::backend::macos";

constexpr std::string_view kHelperMissingMsg = "连不上特权助手，接管全部流量需要它";
constexpr std::string_view kUnrecognisedMsg = "特权助手返回了无法识别的回复";
constexpr std::string_view kInterruptedMsg = "与特权助手的连接中断";
constexpr std::string_view kTimeoutMsg = "特权助手没有在限定时间内回复";
constexpr std::string_view kPeerMsg = "特权助手的身份校验没有通过，已拒绝与它通信";
constexpr std::string_view kUnavailableMsg =
    "后台助手注册与系统状态不一致，已尝试修复；仍失败请重启系统或重装应用";
constexpr std::string_view kUnexpectedMsg = "特权助手回了意料之外的结果";
constexpr std::string_view kRepairLog = "后台助手注册为 Enabled 但 XPC 不可达，尝试修复注册";
constexpr std::string_view kBusyLog =
    "助手 status 探测超时但 launchd job 仍在运行，按忙处理，不修复注册";
constexpr std::string_view kRetryLog = "XPC start 连接未建立（第 {}/{} 次），{}ms 后重试：{}";

// Counts the first try too, so there are at most two waits between tries.
constexpr int kStartAttempts = 3;

// Details for failures noticed on this side. The key is "local_code", not "wire_code", so
// TunError::wire_code() gives nothing for them and they cannot be mistaken for the helper's own
// reply.
base::ordered_json local(std::string_view code, std::optional<std::string> detail = std::nullopt) {
  base::ordered_json object;
  object["local_code"] = code;
  if (detail) object["detail"] = *detail;
  return object;
}

TunError unexpected() {
  return TunError::make(TunErrorCode::kInternal, std::string(kUnexpectedMsg));
}

// The time is broken down as UTC, which is what makes the literal Z at the end correct; fractions
// of a second are dropped.
std::string now_rfc3339(base::Clock& clock) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", utc);
}

TunSnapshot snapshot_of(const xpc::StatusReply& reply, const xpc::PeerIdentity& peer) {
  TunSnapshot snapshot;
  snapshot.running = reply.running;
  snapshot.pid = reply.pid;
  if (reply.running && reply.clash_addr && reply.clash_secret) {
    snapshot.api = ClashApi{*reply.clash_addr, *reply.clash_secret};
  }
  // A start time is passed on only while the core runs, even if the reply of a stopped helper
  // carries one.
  if (reply.running) snapshot.since = reply.since;
  snapshot.dns_applied = reply.dns_applied;
  snapshot.dns_reason = reply.dns_reason;
  snapshot.helper_build = reply.helper_build;
  snapshot.helper_version = reply.helper_version;
  // A pid of zero or below means no known process and leaves the field empty; casting a negative
  // one to unsigned would yield a large bogus number.
  if (peer.pid > 0) snapshot.helper_pid = static_cast<std::uint32_t>(peer.pid);
  snapshot.helper_code_hash = peer.code_hash;
  return snapshot;
}

}  // namespace

// The resulting code decides what follows: attempt_start() watches the status only after kTimeout,
// and start() considers a repair only for kHelperMissing, kTimeout and kTransportError.
TunError map_xpc_error(const xpc::XpcError& error) {
  using Kind = xpc::XpcError::Kind;
  switch (error.kind) {
    case Kind::kConnection: {
      std::string message(kHelperMissingMsg);
      if (auto hint = privilege::app_location_hint()) message += "。" + *hint;
      return TunError{message, local("helper_missing", error.text), TunErrorCode::kHelperMissing};
    }
    case Kind::kRemote:
      // A code that from_wire() does not accept becomes kTunStartFailed, while its text survives
      // under "wire_code". A helper that replies "timeout" therefore gives kTunStartFailed, not
      // kTimeout. Since from_wire() yields only codes 0 to 7, an error reply from the helper never
      // sets off the status watch or a repair.
      return TunError{error.message, base::ordered_json{{"wire_code", error.code}},
                      from_wire(error.code).value_or(TunErrorCode::kTunStartFailed)};
    case Kind::kProtocol:
      return TunError{std::string(kUnrecognisedMsg), local("transport_error", error.text),
                      TunErrorCode::kTransportError};
    case Kind::kInterrupted:
      return TunError{std::string(kInterruptedMsg), local("transport_error", error.text),
                      TunErrorCode::kTransportError};
    case Kind::kTimeout:
      return TunError{std::string(kTimeoutMsg), local("timeout"), TunErrorCode::kTimeout};
    case Kind::kPeer:
      return TunError{std::string(kPeerMsg), local("peer_unverified", error.text),
                      TunErrorCode::kPeerUnverified};
  }
  return unexpected();
}

TunError helper_unavailable_error(TunErrorCode first, TunErrorCode retry,
                                  std::string_view registration,
                                  const std::optional<std::string>& launchd_state) {
  base::ordered_json details;
  details["local_code"] = "helper_unavailable";
  details["start_failure"] = wire_name(first);
  details["retry_failure"] = wire_name(retry);
  details["registration"] = registration;
  // An unknown state is written as JSON null, so the key is present either way.
  details["launchd_state"] = launchd_state ? base::ordered_json(*launchd_state) : nullptr;
  return TunError{std::string(kUnavailableMsg), std::move(details),
                  TunErrorCode::kHelperUnavailable};
}

// Asks launchctl for the job and takes the first line that starts with "state = " once its
// indentation is gone: "  state = running" gives "running". When launchctl cannot be spawned or
// communicate() fails, the result is a default JobState; output without such a line gives a
// readable one with no state.
JobState daemon_job_state(std::string_view label, std::chrono::milliseconds limit) {
  base::Command command;
  command.argv = {base::sandbox::system_path("/bin/launchctl").string(), "print",
                  fmt::format("system/{}", label)};
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::null();
  auto child = base::Child::spawn(command);
  if (!child) return JobState{};
  // communicate() polls the child and kills it at the limit.
  auto output = child->communicate({}, limit);
  if (!output) return JobState{};
  std::istringstream lines(output->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view text(line);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    if (text.starts_with("state = ")) {
      // Eight is the length of "state = ".
      text.remove_prefix(8);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
      }
      return JobState{true, std::string(text)};
    }
  }
  return JobState{true, std::nullopt};
}

// Keeps two kinds of ignorance apart in the diagnostics: null when launchctl could not be asked,
// "not found" when it answered without a state line.
base::json launchd_state_label(const JobState& state) {
  if (!state.readable) return nullptr;
  return state.state ? base::json(*state.state) : base::json("not found");
}

MacXpcBackend::MacXpcBackend(std::shared_ptr<privilege::Registration> registration)
    : MacXpcBackend(std::move(registration), Options{}) {}

// The service name is read from the installed identity once, here; requests and leases use this
// copy, while the launchd queries read the identity anew.
MacXpcBackend::MacXpcBackend(std::shared_ptr<privilege::Registration> registration, Options options)
    : m_registration(std::move(registration)),
      m_options(std::move(options)),
      m_service(identity::installed().mach_service_name) {}

// Returns the reply together with the identity of the process that gave it, which status() needs
// for the helper's pid and code hash. Without a policy in the options, the helper policy decides
// which peer is accepted.
xpc::XpcResult<std::pair<xpc::Reply, xpc::PeerIdentity>> MacXpcBackend::call(
    std::string_view method, std::optional<std::string> config, std::chrono::milliseconds timeout) {
  return xpc::call_with_timeout_peer(m_service, method, std::move(config), timeout,
                                     m_options.policy.value_or(xpc::helper_policy()));
}

TunResult<HelperStatus> MacXpcBackend::availability() { return m_registration->status(); }

// Answers whether something is there, not whether it is healthy. An error reply, an unrecognised
// reply or a failed identity check still counts as responding, because a peer was reached, and so
// none of them leads to a repair.
MacXpcBackend::Probe MacXpcBackend::probe_helper() {
  auto reply = call("status", std::nullopt, m_options.timeouts.probe);
  if (reply) return Probe::kResponding;
  switch (reply.error().kind) {
    case xpc::XpcError::Kind::kConnection:
    case xpc::XpcError::Kind::kInterrupted:
      return Probe::kUnreachable;
    case xpc::XpcError::Kind::kTimeout:
      return Probe::kTimeout;
    default:
      return Probe::kResponding;
  }
}

// The cache holds failures as well as successes, so a failed check is not repeated until it
// expires. The lock is released during the check, which can block on XPC, launchctl and a repair;
// callers that miss the cache together each run their own check, and the last to finish sets the
// cached answer.
TunResult<HelperStatus> MacXpcBackend::ensure_available() {
  {
    std::lock_guard lock(m_cache_mutex);
    if (m_cache &&
        m_options.clock->now() - m_cache->first <= m_options.timeouts.availability_cache) {
      return m_cache->second;
    }
  }
  auto answer = check_availability();
  std::lock_guard lock(m_cache_mutex);
  // The age counts from the end of the check, not its beginning, so a slow check does not use up
  // its own cache time.
  m_cache.emplace(m_options.clock->now(), answer);
  return answer;
}

TunResult<HelperStatus> MacXpcBackend::check_availability() {
  if (auto registered = m_registration->ensure_registered(); !registered) {
    return base::fail(TunError::from_privilege(registered.error()));
  }
  const HelperStatus status = m_registration->status();
  // Any status other than enabled is a successful answer for the caller to act on; probing makes
  // sense only for a daemon that launchd is supposed to offer.
  if (status != HelperStatus::kEnabled) return status;
  switch (probe_helper()) {
    case Probe::kResponding:
      return status;
    case Probe::kTimeout: {
      const JobState job = daemon_job_state(identity::installed().mach_service_name,
                                            m_options.timeouts.job_state_limit);
      // A silent helper whose job is running is taken as busy, and so is one whose job cannot be
      // read: without evidence that it is down, the registration is left alone. Another state, or
      // none, goes on to the repair.
      if (!job.readable || job.state == "running") return status;
      break;
    }
    case Probe::kUnreachable:
      break;
  }
  base::log::warn(kTarget, "{}", kRepairLog);
  auto repaired = m_registration->repair_registration();
  if (repaired) return m_registration->status();
  // A denial keeps its own code and message, so the caller can tell it from a repair that went
  // wrong, which is reported as kHelperUnavailable.
  if (repaired.error().code == "tun_denied") {
    return base::fail(TunError::from_privilege(repaired.error()));
  }
  base::ordered_json details;
  details["local_code"] = "helper_unavailable";
  details["stage"] = "preflight_repair";
  details["recovery_error"] = repaired.error().message;
  details["recovery_detail"] =
      repaired.error().detail ? base::ordered_json(*repaired.error().detail) : nullptr;
  return base::fail(
      TunError{std::string(kUnavailableMsg), std::move(details), TunErrorCode::kHelperUnavailable});
}

// Retries only while no connection comes about: failures 1 and 2 wait and go round again, and the
// third is returned as kHelperMissing. Other failures leave the loop at once, since the request
// may already have reached the helper.
TunResult<StartReply> MacXpcBackend::attempt_start(const std::string& config) {
  for (int attempt = 1;; ++attempt) {
    auto reply = call("start", config, m_options.timeouts.start);
    if (reply) {
      const auto* started = std::get_if<xpc::StartedReply>(&reply->first);
      if (started == nullptr) return base::fail(unexpected());
      return StartReply{started->pid, ClashApi{started->clash_addr, started->clash_secret},
                        started->since, started->dns_applied, started->dns_reason};
    }
    const xpc::XpcError& error = reply.error();
    if (error.kind == xpc::XpcError::Kind::kConnection && attempt < kStartAttempts) {
      base::log::debug(kTarget, kRetryLog, attempt, kStartAttempts,
                       m_options.timeouts.connect_retry.count(), error.text);
      m_options.clock->sleep_for(m_options.timeouts.connect_retry);
      continue;
    }
    TunError mapped = map_xpc_error(error);
    if (mapped.code != TunErrorCode::kTimeout) return base::fail(mapped);
    // The helper may still be bringing the core up: watch its status for a while.
    const auto until = m_options.clock->now() + m_options.timeouts.start_watch;
    // A failed status request does not end the watch; it only costs time. If the core never shows
    // up as running, the caller gets the original timeout error and not the last status error.
    while (m_options.clock->now() < until) {
      auto snapshot = status();
      // The pid and the controller are required along with running, because a StartReply has no
      // way to leave them out.
      if (snapshot && snapshot->running && snapshot->pid && snapshot->api) {
        // When the helper gives no start time, the moment of this answer stands in for it.
        return StartReply{*snapshot->pid, *snapshot->api,
                          snapshot->since.value_or(now_rfc3339(*m_options.clock)),
                          snapshot->dns_applied, snapshot->dns_reason};
      }
      // A status request can itself outlast the deadline, so the time is checked again to avoid
      // one more pointless sleep.
      if (m_options.clock->now() >= until) break;
      m_options.clock->sleep_for(m_options.timeouts.watch_poll);
    }
    return base::fail(mapped);
  }
}

// Repairs the registration and starts again, but only when the failure and a fresh probe both
// suggest that the helper is down. In the other cases the first error is returned unchanged, so
// its cause is not hidden behind a repair. The second round is final: its failure is reported with
// both codes and no further repair.
TunResult<StartReply> MacXpcBackend::start(const std::string& config) {
  auto first = attempt_start(config);
  if (first) return first;
  const TunErrorCode code = first.error().code;
  if (code != TunErrorCode::kHelperMissing && code != TunErrorCode::kTimeout &&
      code != TunErrorCode::kTransportError) {
    return first;
  }
  const Probe probe = probe_helper();
  if (probe == Probe::kResponding) return first;
  const JobState job =
      daemon_job_state(identity::installed().mach_service_name, m_options.timeouts.job_state_limit);
  // The same rule as in check_availability(): a timeout with the job running or unreadable means
  // busy, and the repair is skipped.
  if (probe == Probe::kTimeout && (!job.readable || job.state == "running")) {
    base::log::warn(kTarget, "{}", kBusyLog);
    return first;
  }
  // Taken before the repair, so the diagnostics show the state that led to it; the registration
  // status below is read after the repair and shows its outcome.
  const base::json launchd = launchd_state_label(job);
  auto repaired = m_registration->repair_registration();
  const std::string registration(privilege::status_name(m_registration->status()));
  if (repaired) {
    auto retry = attempt_start(config);
    if (retry) return retry;
    return base::fail(helper_unavailable_error(
        code, retry.error().code, registration,
        launchd.is_string() ? std::optional(launchd.get<std::string>()) : std::nullopt));
  }
  const privilege::PrivilegeError& failure = repaired.error();
  base::ordered_json details;
  details["local_code"] = "helper_unavailable";
  details["start_failure"] = wire_name(code);
  details["recovery_error"] = failure.message;
  // The denial's code and message stay, while with_detail() replaces the details that
  // from_privilege() set with the ones gathered here.
  if (failure.code == "tun_denied") {
    details["registration"] = registration;
    details["launchd_state"] = launchd;
    return base::fail(TunError::from_privilege(failure).with_detail(std::move(details)));
  }
  details["recovery_detail"] = failure.detail ? base::ordered_json(*failure.detail) : nullptr;
  details["registration"] = registration;
  details["launchd_state"] = launchd;
  return base::fail(
      TunError{std::string(kUnavailableMsg), std::move(details), TunErrorCode::kHelperUnavailable});
}

TunResult<void> MacXpcBackend::stop() { return stop_with_deadline(m_options.timeouts.call); }

// Any reply that is not an error counts as stopped; its type is not examined, unlike in
// expect_ack().
TunResult<void> MacXpcBackend::stop_with_deadline(std::chrono::milliseconds timeout) {
  auto reply = call("stop", std::nullopt, timeout);
  if (!reply) return base::fail(map_xpc_error(reply.error()));
  return {};
}

TunResult<void> MacXpcBackend::expect_ack(std::string_view method,
                                          std::chrono::milliseconds timeout) {
  auto reply = call(method, std::nullopt, timeout);
  if (!reply) return base::fail(map_xpc_error(reply.error()));
  // Restart is confirmed by a reply type of its own, the other methods by the plain
  // acknowledgement. A reply of the wrong type is an internal error even though the request itself
  // went through.
  const bool expected = method == "restart"
                            ? std::holds_alternative<xpc::Restarted>(reply->first)
                            : std::holds_alternative<xpc::Acknowledged>(reply->first);
  if (!expected) return base::fail(unexpected());
  return {};
}

TunResult<void> MacXpcBackend::flush_dns() {
  return expect_ack("flush_dns", m_options.timeouts.call);
}

TunResult<void> MacXpcBackend::restore_dns() {
  return expect_ack("restore_dns", m_options.timeouts.call);
}

TunResult<void> MacXpcBackend::restart() { return expect_ack("restart", m_options.timeouts.call); }

TunResult<TunSnapshot> MacXpcBackend::status() {
  auto reply = call("status", std::nullopt, m_options.timeouts.call);
  if (!reply) return base::fail(map_xpc_error(reply.error()));
  const auto* status = std::get_if<xpc::StatusReply>(&reply->first);
  if (status == nullptr) return base::fail(unexpected());
  // The peer comes from the same exchange as the reply, so the pid and code hash belong to the
  // process that gave this status.
  return snapshot_of(*status, reply->second);
}

TunResult<xpc::Lease> MacXpcBackend::acquire_lease() {
  auto lease = xpc::open_lease(m_service, m_options.timeouts.lease,
                               m_options.policy.value_or(xpc::helper_policy()));
  if (!lease) return base::fail(map_xpc_error(lease.error()));
  // Moved out, so the caller holds the lease from here on and the backend keeps nothing of it.
  return std::move(*lease);
}

}  // namespace zorv_tun::backend::macos
