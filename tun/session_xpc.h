// `XpcTunSession`: the tunnel session over the XPC backend. It keeps what the helper reported
// of the one tunnel (core pid, controller, start time, DNS takeover), guards launches by
// generation so that an overtaken launch is never committed, reconciles with the helper's
// status at most every 5 s, adopts a tunnel the helper still runs, and reports each tunnel end
// once to its observer. What it knows of the tunnel is one record under one lock, set, cleared
// and read as a whole; the launch in progress has a lock of its own, taken before the
// tunnel's when both are held. No lock is held across a helper call or while the observer
// runs. All operations may block; call them from the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "tun/backend.h"
#include "tun/privilege.h"
#include "tun/session.h"

namespace zorv_tun::session {

// The launch in progress.
struct Launching {
  std::string profile_id;
  std::uint64_t generation = 0;
  bool start_sent = false;
};

class XpcTunSession final : public TunSession {
 public:
  // Over a `MacXpcBackend` of the registration (TunSession::new).
  static std::shared_ptr<XpcTunSession> create(
      std::shared_ptr<privilege::Registration> registration);
  // Over any backend; `kind` is the registration kind ("smappservice").
  static std::shared_ptr<XpcTunSession> with_backend(
      std::shared_ptr<backend::TunBackend> backend, std::string_view kind,
      std::shared_ptr<base::Clock> clock = base::real_clock());

  TunState status() override;
  bool is_launching() override;
  std::optional<std::string> connected_since() override;
  std::optional<backend::ClashApi> clash_api() override;
  LaunchSlot begin_launch(std::string_view config_id) override;
  backend::TunResult<Started> launch_registered(LaunchSlot& slot, std::string config,
                                                TunLaunchMeta meta) override;
  backend::TunResult<void> stop_with_deadline(std::chrono::milliseconds deadline) override;
  backend::TunResult<void> restore_dns() override;
  backend::TunResult<void> flush_dns() override;
  void set_state_observer(StateObserver observer) override;
  std::shared_ptr<backend::TunBackend> backend() override { return m_backend; }

  // Forgets the launch in progress; whether there was one.
  bool cancel_launch();
  // Connected with the cached pid, else not connected; never asks the helper.
  TunState status_cached();
  std::string_view kind() const { return m_kind; }
  std::optional<TunLaunchMeta> meta();
  std::optional<backend::DnsHijack> dns();

  XpcTunSession(std::shared_ptr<backend::TunBackend> backend, std::string_view kind,
                std::shared_ptr<base::Clock> clock);

 protected:
  void release_launch(std::uint64_t generation) override;
  bool launch_in_progress(std::uint64_t generation) override;

 private:
  // The one tunnel as the helper reported it, and when the helper was last asked.
  struct Tunnel {
    std::optional<std::uint32_t> pid;
    std::optional<TunLaunchMeta> meta;
    std::optional<std::string> since;
    std::optional<backend::ClashApi> api;
    std::optional<backend::DnsHijack> dns;
    std::optional<base::Clock::SteadyTime> last_probe;
  };

  bool commit(LaunchSlot& slot, const backend::StartReply& reply, const TunLaunchMeta& meta);
  // Forgets the tunnel when it is still the one of `pid`; whether it was.
  bool claim(std::uint32_t pid);
  void clear_state();
  // Takes the helper's report of the tunnel of `pid` when the cached pid is still `expected`;
  // whether it did.
  bool adopt(const backend::TunSnapshot& snapshot, std::uint32_t pid,
             std::optional<std::uint32_t> expected);
  void notify(std::uint32_t old_pid, std::string_view reason);
  void stop_backend_only();
  std::optional<std::uint32_t> cached_pid();

  std::shared_ptr<backend::TunBackend> m_backend;
  std::string m_kind;
  std::shared_ptr<base::Clock> m_clock;

  std::mutex m_tunnel_mutex;
  Tunnel m_tunnel;
  std::mutex m_adoption_mutex;
  std::mutex m_launching_mutex;
  std::optional<Launching> m_launching;
  // The generation of the last committed launch; guarded by the launching lock.
  std::uint64_t m_committed_generation = 0;
  std::atomic<std::uint64_t> m_generation{0};
  std::mutex m_observer_mutex;
  StateObserver m_observer;
  std::atomic<bool> m_adoption_probed{false};
  std::atomic<bool> m_start_may_be_live{false};
  std::atomic<bool> m_stopping{false};
};

}  // namespace zorv_tun::session
