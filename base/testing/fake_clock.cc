#include "base/testing/fake_clock.h"

namespace base {

FakeClock::FakeClock()
    : m_steady(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      m_wall(std::chrono::system_clock::now()) {}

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
  const SteadyTime wake = m_steady + duration;
  ++m_sleepers;
  m_changed.notify_all();
  bool woke = m_changed.wait(lock, stop, [&] { return m_steady >= wake; });
  --m_sleepers;
  m_changed.notify_all();
  return woke;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(m_mutex);
  m_steady += duration;
  m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  m_changed.notify_all();
}

void FakeClock::jump_wall(std::chrono::nanoseconds duration) {
  std::lock_guard lock(m_mutex);
  m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  m_changed.notify_all();
}

std::size_t FakeClock::sleepers() {
  std::lock_guard lock(m_mutex);
  return m_sleepers;
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_sleepers >= count; });
}

}  // namespace base
