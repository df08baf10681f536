/*
 * Repeats a caller's check on the calling thread, timed by the steady clock; a zero limit still
 * asks once.
 */
#include "base/testing/eventually.h"

#include <thread>

namespace base {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace base
