// `MacXpcBackend`: the tunnel operations as XPC requests to the privileged helper, with the
// recovery decisions around them (when a silent helper counts as busy, when the daemon
// registration is repaired, how often a start is retried), and the mapping of client and
// registration failures into `TunError`. Built by the tunnel session and shared with the
// helper updater; every operation blocks its caller; thread-safe (the availability cache has
// its own lock, never held across a request).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "tun/backend.h"

namespace zorv_tun::backend::macos {

// The client error as a tunnel error ("wire_code" is present exactly when the helper itself
// answered with an error).
TunError map_xpc_error(const xpc::XpcError& error);

// The error of a start that failed again after the registration was repaired.
TunError helper_unavailable_error(TunErrorCode first, TunErrorCode retry,
                                  std::string_view registration,
                                  const std::optional<std::string>& launchd_state);

// The helper job's state in launchd: could not be read (nothing), no such job, or its state
// text ("running", "not running", ...).
struct JobState {
  bool readable = false;
  std::optional<std::string> state;  // nothing: no such job
};
// "/bin/launchctl print system/<label>", polled every 10 ms for at most `limit`.
JobState daemon_job_state(std::string_view label, std::chrono::milliseconds limit);
// The diagnostic form: the state, "not found", or JSON null.
base::json launchd_state_label(const JobState& state);

class MacXpcBackend final : public TunBackend {
 public:
  // The waits of the protocol; tests shorten them.
  struct Timeouts {
    std::chrono::milliseconds start{90000};
    std::chrono::milliseconds call{10000};
    std::chrono::milliseconds probe{3000};
    std::chrono::milliseconds lease{10000};
    std::chrono::milliseconds start_watch{10000};
    std::chrono::milliseconds watch_poll{1000};
    std::chrono::milliseconds connect_retry{250};
    std::chrono::milliseconds job_state_limit{500};
    std::chrono::milliseconds availability_cache{1000};
  };
  struct Options {
    Timeouts timeouts;
    std::shared_ptr<base::Clock> clock = base::real_clock();
    // What the client requires of the helper; nothing: `xpc::helper_policy()`.
    std::optional<platform::xpc::ServerPolicy> policy;
  };

  explicit MacXpcBackend(std::shared_ptr<privilege::Registration> registration);
  MacXpcBackend(std::shared_ptr<privilege::Registration> registration, Options options);

  TunResult<privilege::HelperStatus> availability() override;
  TunResult<privilege::HelperStatus> ensure_available() override;
  TunResult<StartReply> start(const std::string& config) override;
  TunResult<void> stop() override;
  TunResult<void> stop_with_deadline(std::chrono::milliseconds timeout) override;
  TunResult<void> flush_dns() override;
  TunResult<void> restore_dns() override;
  TunResult<TunSnapshot> status() override;
  TunResult<void> restart() override;
  TunResult<xpc::Lease> acquire_lease() override;

 private:
  enum class Probe { kTimeout, kUnreachable, kResponding };

  xpc::XpcResult<std::pair<xpc::Reply, xpc::PeerIdentity>> call(std::string_view method,
                                                                std::optional<std::string> config,
                                                                std::chrono::milliseconds timeout);
  Probe probe_helper();
  TunResult<privilege::HelperStatus> check_availability();
  TunResult<StartReply> attempt_start(const std::string& config);
  TunResult<void> expect_ack(std::string_view method, std::chrono::milliseconds timeout);

  std::shared_ptr<privilege::Registration> m_registration;
  Options m_options;
  std::string m_service;
  std::mutex m_cache_mutex;
  std::optional<std::pair<base::Clock::SteadyTime, TunResult<privilege::HelperStatus>>> m_cache;
};

}  // namespace zorv_tun::backend::macos
