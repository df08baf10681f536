// The application's view of the one tunnel the privileged helper runs for it: launch guarded
// by generations, stop, status, adoption of a running tunnel and one observer of tunnel
// ends. Built once by the application state and shared; every operation may block on the
// helper and is called from the blocking pool. No lock is held across a helper call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tun/backend.h"

namespace zorv_tun::session {

// Metadata kept with the running tunnel; not interpreted by the session.
struct TunLaunchMeta {
  std::string config_id;
  std::optional<std::string> profile_name;
  std::optional<std::string> node;
};

// The result of a committed launch.
struct Started {
  backend::ClashApi api;
  std::uint32_t pid = 0;
};

// Not connected, or connected with the process id of the helper's proxy core.
struct TunState {
  std::optional<std::uint32_t> pid;

  static TunState not_connected() { return {}; }
  static TunState connected(std::uint32_t pid) { return TunState{pid}; }
  bool is_connected() const { return pid.has_value(); }
  friend bool operator==(const TunState&, const TunState&) = default;
};

// Called with (old, new, reason) when a tunnel the session knew as connected has ended;
// reasons "runtime_exited" and "helper_shutting_down". Runs on the thread that asked for the
// status, outside the session's locks.
using StateObserver = std::function<void(const TunState& old_state, const TunState& new_state,
                                         std::string_view reason)>;

class TunSession;

// One launch attempt. Dropped without having been committed, it clears the session's launch
// record when that record still carries its generation. The session outlives its slots.
class LaunchSlot {
 public:
  LaunchSlot(TunSession* session, std::uint64_t generation)
      : m_session(session), m_generation(generation) {}
  LaunchSlot(LaunchSlot&& other) noexcept;
  LaunchSlot& operator=(LaunchSlot&&) = delete;
  LaunchSlot(const LaunchSlot&) = delete;
  LaunchSlot& operator=(const LaunchSlot&) = delete;
  ~LaunchSlot();

  std::uint64_t generation() const { return m_generation; }
  bool committed() const { return m_committed; }
  void commit() { m_committed = true; }
  // True when no launch is in progress or the one in progress has another generation.
  bool cancelled() const;

 private:
  TunSession* m_session;
  std::uint64_t m_generation;
  bool m_committed = false;
};

class TunSession {
 public:
  virtual ~TunSession() = default;

  // The tunnel state; may ask the helper ("status", up to 10 s). A tunnel known as connected
  // that turns out to have ended is forgotten and reported to the observer before returning.
  virtual TunState status() = 0;
  // True from `begin_launch` until that attempt ends.
  virtual bool is_launching() = 0;
  // The running tunnel's start time (RFC 3339) when `status` reports it connected.
  virtual std::optional<std::string> connected_since() = 0;
  // The running tunnel's controller when `status` reports it connected.
  virtual std::optional<backend::ClashApi> clash_api() = 0;

  // Records a new launch attempt (generation = previous + 1). Cannot fail.
  virtual LaunchSlot begin_launch(std::string_view config_id) = 0;
  // Sends "start" with the configuration and commits the slot; a slot cancelled or superseded
  // meanwhile fails with `cancelled` ("这次连接已被新的操作取消").
  virtual backend::TunResult<Started> launch_registered(LaunchSlot& slot, std::string config,
                                                        TunLaunchMeta meta) = 0;

  // Sends "stop" with the deadline; afterwards no tunnel is recorded.
  virtual backend::TunResult<void> stop_with_deadline(std::chrono::milliseconds deadline) = 0;
  virtual backend::TunResult<void> restore_dns() = 0;
  virtual backend::TunResult<void> flush_dns() = 0;
  // The helper daemon's registration status as the backend reads it; a backend that cannot
  // tell reads as "unsupported". Never asks the helper itself.
  virtual privilege::HelperStatus helper_status();

  // One slot; a new observer replaces the previous one.
  virtual void set_state_observer(StateObserver observer) = 0;

  // The backend the session holds (shared with the helper updater).
  virtual std::shared_ptr<backend::TunBackend> backend() = 0;

 protected:
  friend class LaunchSlot;
  // An uncommitted slot of this generation was dropped.
  virtual void release_launch(std::uint64_t generation) = 0;
  // Whether the launch in progress has this generation.
  virtual bool launch_in_progress(std::uint64_t) { return false; }
};

}  // namespace zorv_tun::session
