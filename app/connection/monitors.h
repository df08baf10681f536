// The health and wake monitors: two background loops that keep a connection honest without
// the user's help. The health loop reconciles every 5 s while the manager's state may be out
// of step; the wake loop notices a wall-clock gap of a minute or more between its 5-second
// ticks (the machine slept) and checks the core and the node. Each `spawn` starts a thread
// that the returned handle stops and joins; the loops end by themselves when the application
// quits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/common/error.h"
#include "app/connection/manager.h"
#include "base/json.h"
#include "base/runtime.h"

namespace zorv_cli_lib::connection {

// What the monitors use of the application: the quitting flag, the manager, the profile
// store as the command layer reads it, the command layer's connect paths and event emission.
// The shell implements it over its state and handle.
class MonitorHost {
 public:
  virtual ~MonitorHost() = default;
  // Set once the application begins to quit; only read here.
  virtual bool quitting() = 0;
  virtual std::shared_ptr<ConnectionManager> manager() = 0;
  // The active profile's id and raw configuration; nothing when there is none, its
  // configuration is missing or the store cannot be read. Blocks (file reads).
  virtual std::optional<ActiveProfile> active_profile_raw() = 0;
  // The store's active profile id; nothing when none or on a store error.
  virtual std::optional<std::string> active_profile_id() = 0;
  // A profile's raw configuration text; nothing when missing or on an error.
  virtual std::optional<std::string> read_raw(const std::string& profile_id) = 0;
  // The command layer's connect of one profile, and of the active profile.
  virtual AppResult<ConnectionSnapshot> connect_profile(const std::string& profile_id) = 0;
  virtual AppResult<ConnectionSnapshot> connect_active() = 0;
  // Emits a named event to the front end; a failure is ignored by the caller.
  virtual void emit(std::string_view event, const base::ordered_json& payload) = 0;
};

// A running monitor loop; stopping it (or dropping it) ends the loop and joins it.
class MonitorTask {
 public:
  explicit MonitorTask(std::jthread thread) : m_thread(std::move(thread)) {}
  void stop() {
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::jthread m_thread;
};

inline constexpr std::chrono::seconds kHealthTick{5};
inline constexpr std::chrono::seconds kWakeTick{5};
inline constexpr std::chrono::seconds kWakeThreshold{60};

namespace health {
// Starts the health loop on `clock`; reconcile runs on the manager's blocking pool.
MonitorTask spawn(std::shared_ptr<MonitorHost> host, std::shared_ptr<base::Clock> clock);
}  // namespace health

namespace wake {
MonitorTask spawn(std::shared_ptr<MonitorHost> host, std::shared_ptr<base::Clock> clock);
// The whole handling of one detected wake.
void on_wake(MonitorHost& host, ConnectionManager& manager);
// The node tags of the profile (the active one when `profile_id` is empty); empty on any
// problem.
std::vector<std::string> fallback_candidates(MonitorHost& host, const std::string& profile_id);
// Emits "action-error" with the error record; a failure is ignored.
void report(MonitorHost& host, const AppError& error);
}  // namespace wake

}  // namespace zorv_cli_lib::connection
