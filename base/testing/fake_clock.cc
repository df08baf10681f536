/*
 * Keeps a steady and a wall time that move only through calls on the clock. A waiting sleeper
 * records its wake time in m_wakes, and one condition variable serves both the sleepers and the
 * tests that wait for them to arrive. One mutex guards both times and the wake list, and move_to
 * expects it to be held.
 */
#include "base/testing/fake_clock.h"

namespace base {

FakeClock::FakeClock(Pace pace)
    : m_steady(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      m_wall(std::chrono::system_clock::now()),
      m_pace(pace) {}

Clock::SteadyTime FakeClock::now() {
  std::lock_guard lock(m_mutex);
  return m_steady;
}

Clock::WallTime FakeClock::wall_now() {
  std::lock_guard lock(m_mutex);
  return m_wall;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  // This pace neither waits nor enters m_wakes: a 5 s sleep moves the clock by 5 s at once.
  if (m_pace == Pace::kJumpToWake) {
    if (stop.stop_requested()) return false;
    if (duration.count() > 0) move_to(m_steady + duration);
    return true;
  }
  const SteadyTime wake = m_steady + duration;
  auto entry = m_wakes.insert(wake);
  m_changed.notify_all();
  bool woke = m_changed.wait(lock, stop, [&] { return m_steady >= wake; });
  m_wakes.erase(entry);
  m_changed.notify_all();
  return woke;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(m_mutex);
  move_to(m_steady + duration);
}

bool FakeClock::advance_to_next_wake() {
  std::lock_guard lock(m_mutex);
  if (m_wakes.empty()) return false;
  // A woken sleeper may not have removed its entry yet, and its past time must not turn the clock
  // back.
  if (*m_wakes.begin() > m_steady) move_to(*m_wakes.begin());
  return true;
}

void FakeClock::move_to(SteadyTime steady) {
  // The step is taken from the old m_steady, so this has to come before the assignment.
  m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(steady - m_steady);
  m_steady = steady;
  m_changed.notify_all();
}

void FakeClock::jump_wall(std::chrono::nanoseconds duration) {
  std::lock_guard lock(m_mutex);
  m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  m_changed.notify_all();
}

std::size_t FakeClock::sleepers() {
  std::lock_guard lock(m_mutex);
  return m_wakes.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_wakes.size() >= count; });
}

}  // namespace base
