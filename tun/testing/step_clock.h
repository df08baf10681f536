// `StepClock`: a clock for the tunnel client's tests whose sleeps return at once, move it on
// by the time slept and are recorded, so that waits of seconds or minutes run in a blink and
// their shape can be checked. The wall clock is the real one. Thread-safe; header-only.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/runtime.h"

namespace zorv_tun::testing {

class StepClock final : public base::Clock {
 public:
  SteadyTime now() override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token = {}) override {
    std::lock_guard lock(m_mutex);
    m_now += d;
    m_sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
  }
  void clear_sleeps() {
    std::lock_guard lock(m_mutex);
    m_sleeps.clear();
  }

 private:
  std::mutex m_mutex;
  SteadyTime m_now{};
  std::vector<std::chrono::milliseconds> m_sleeps;
};

}  // namespace zorv_tun::testing
