// The logging facade: modules log a level, a target (their module path, for example
// "zorv_cli_lib::connection") and a message; each program plugs in its own sink (the daily
// application log, the helper's stderr and per-user file, the guard's file). Without a sink
// lines go nowhere. Thread-safe; the sink is called on the logging thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function removes it. Returns the previous one.
Sink set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kError, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kWarn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kInfo, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kDebug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base::log
