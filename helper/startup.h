// Start-up steps of the privileged helper that stand on their own: the root-owned support
// folder (the trust root), the crash-loop guard with its start record, and the watchdogs.
// Called from the main thread at start and from the watchdog threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "helper/files.h"
#include "helper/supervisor.h"

namespace zorv_tun::helper::macos {

inline constexpr std::uint64_t kStartWindowSeconds = 600;

// Creates the support folder (0755) and its "runtime", "tun" and "rules" (0700) where missing
// and checks the chain from `library_root` down to each, owned by root.
TextResult<void> prepare_trust_root(const std::filesystem::path& library_root,
                                    const std::filesystem::path& support_dir);

// Appends `now` (seconds since the epoch) to the start record and keeps the stamps of the last
// 600 s; true when this is the third start in that window (the new stamp is then not kept).
// Stamps more than 600 s in the future are dropped: after the clock was set back they would
// otherwise count as fresh starts until wall time caught up.
bool crash_loop_tripped_now(const std::filesystem::path& support_dir, std::uint64_t now);

// Removes the last stamp (this run's) before an orderly exit.
void clear_start_record(const std::filesystem::path& support_dir);

// Exits the process; the helper's exits go through here so that tests can observe them.
using ExitFn = std::function<void(int status)>;

// Closes the helper's door to new connections before it exits, so that a client connecting
// meanwhile waits in launchd's socket for the next helper instead of being taken in by this
// one and dropped when it ends. Armed once the listener exists; closing runs the armed action
// once (at once when it is armed after the close).
class ExitGate {
 public:
  void arm(std::function<void()> close);
  void close();

 private:
  std::mutex m_mutex;
  std::function<void()> m_close;
  bool m_closed = false;
};

// The status of the helper's stop when it cannot create a thread: an abnormal end, which
// counts towards the crash-loop guard.
inline constexpr int kThreadFailureStatus = 70;

// Stops the helper because a thread could not be created: "failed to spawn thread" on
// standard error, then `exit` with kThreadFailureStatus, which puts the system DNS back first.
void stop_for_thread_failure(const ExitFn& exit);

// Runs `body` on a detached thread of its own, or stops the helper as above.
void spawn_or_stop(std::function<void()> body, const ExitFn& exit);

// Every 30 s: exits with 0 when no core runs, no request is in flight, no lease is held and
// the last request is 600 s old.
void spawn_idle_watchdog(std::shared_ptr<Supervisor> supervisor, ExitFn exit);

// After a lease connection ended: waits 20 s at a time; when still no lease is held and no
// start happened since `counter`, stops the tunnel and exits with 0.
void spawn_lease_loss_check(std::shared_ptr<Supervisor> supervisor, std::uint64_t counter,
                            ExitFn exit);

}  // namespace zorv_tun::helper::macos
