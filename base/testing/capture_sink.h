// `CaptureSink`: the log sink of tests that check what was logged. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"

namespace base::log {

// Collects lines in memory; for tests that check what was logged.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  std::string text();  // one "LEVEL target message" line per entry

 private:
  struct State;
  std::shared_ptr<State> m_state;
  Sink m_previous;
};

}  // namespace base::log
