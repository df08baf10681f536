/*
 * Swaps in a log sink that appends lines to a shared text, and puts the previous sink back on
 * destruction.
 */
#include "base/testing/capture_sink.h"

#include <mutex>

namespace base::log {

struct CaptureSink::State {
  std::mutex mutex;
  std::string text;
};

CaptureSink::CaptureSink() : m_state(std::make_shared<State>()) {
  // The lambda shares ownership of the state, so a copy that outlives this object still writes to
  // live memory.
  m_previous =
      set_sink([state = m_state](Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(state->mutex);
        state->text += level_name(level);
        state->text += ' ';
        state->text += target;
        state->text += ' ';
        state->text += message;
        state->text += '\n';
      });
}

CaptureSink::~CaptureSink() { set_sink(std::move(m_previous)); }

std::string CaptureSink::text() {
  std::lock_guard lock(m_state->mutex);
  return m_state->text;
}

}  // namespace base::log
