// `FakeClock`: a `Clock` that tests move by hand. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "base/runtime.h"

namespace base {

// A clock that moves only when told to. A sleeper blocks until `advance` carries the
// clock past its wake time (or its stop is requested), so a test drives a 5-second loop by
// waiting for the loop to sleep and then advancing. `jump_wall` moves only the wall clock,
// as a machine waking from sleep does.
class FakeClock final : public Clock {
 public:
  FakeClock();
  SteadyTime now() override;
  WallTime wall_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;

  void advance(std::chrono::nanoseconds duration);
  void jump_wall(std::chrono::nanoseconds duration);
  std::size_t sleepers();
  // Blocks (in real time, up to `limit`) until at least `count` threads sleep on this clock.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  SteadyTime m_steady;
  WallTime m_wall;
  std::size_t m_sleepers = 0;
};

}  // namespace base
