/*
 * Keeps one process-wide sink behind a mutex and passes log records to it. Replacing the sink and
 * picking it up for a record both take the lock.
 */
#include "base/log.h"

#include <memory>
#include <mutex>

namespace base::log {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Sink>& current_sink() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  std::shared_ptr<Sink> previous = current_sink();
  current_sink() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  return previous ? *previous : Sink{};
}

// The sink is copied under the lock but called after its release, so a sink may itself log or
// replace the sink without deadlock, and the shared pointer keeps it alive meanwhile.
void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace base::log
