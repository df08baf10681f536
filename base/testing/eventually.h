// Waiting in tests on something another thread or process does: poll a condition on the real
// clock until it holds or a generous deadline passes. For waits on this process's own timers
// inject a FakeClock instead.
#pragma once

#include <chrono>
#include <functional>

namespace base {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(30);

// Polls `done` every 10 ms; true as soon as it holds. It is asked once more after the
// deadline, so a condition that came true while the poller slept still counts.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = kEventuallyLimit);

}  // namespace base
