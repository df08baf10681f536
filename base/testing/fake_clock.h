// `FakeClock`: a `Clock` that tests move by hand. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/runtime.h"

namespace base {

// A clock for tests. With `Pace::kManual` it moves only when told to: a sleeper blocks
// until `advance` carries the clock past its wake time (or its stop is requested), so a test
// drives a 5-second loop by waiting for the loop to sleep and then advancing. With
// `Pace::kJumpToWake` every sleep moves the clock to its own wake time and returns at once,
// so fixed delays cost nothing; that suits code that waits on nothing real, not a wait for a
// real process to become ready (pace that one with `advance_to_next_wake` from the test).
// `jump_wall` moves only the wall clock, as a machine waking from sleep does.
class FakeClock final : public Clock {
 public:
  enum class Pace { kManual, kJumpToWake };

  explicit FakeClock(Pace pace = Pace::kManual);
  SteadyTime now() override;
  WallTime wall_now() override;
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;

  void advance(std::chrono::nanoseconds duration);
  // Moves the clock to the earliest wake time of the threads sleeping now, waking that
  // sleeper (and any due at the same time); false when nobody sleeps.
  bool advance_to_next_wake();
  void jump_wall(std::chrono::nanoseconds duration);
  std::size_t sleepers();
  // Blocks (in real time, up to `limit`) until at least `count` threads sleep on this clock.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Under m_mutex: moves both clocks and wakes the sleepers that are due.
  void move_to(SteadyTime steady);

  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  SteadyTime m_steady;
  WallTime m_wall;
  Pace m_pace;
  // The wake time of each thread sleeping now.
  std::multiset<SteadyTime> m_wakes;
};

}  // namespace base
