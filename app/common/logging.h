// The application log: the process-wide sink of base::log that writes one plain-text file per
// local day in the "logs" folder of the application data folder, rotates a day's file at
// 2 MiB (keeping ".1" and ".2") and deletes the files of days before the last seven. Logging
// never fails toward its callers. `Logger` is thread-safe; `init` is called once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/log_file.h"
#include "base/runtime.h"

namespace zorv_cli_lib::logging {

inline constexpr std::uint64_t kMaxFileSize = 2097152;
inline constexpr int kKeepDays = 7;
inline constexpr std::string_view kLogsDir = "logs";

using Date = std::chrono::year_month_day;

// The local calendar date of a moment (the process's time zone).
Date local_date(std::chrono::system_clock::time_point when);

// "app-2024-05-31.log" and "app-2024-05-31.<n>.log" inside `dir`.
std::filesystem::path log_path_for(const std::filesystem::path& dir, Date date);
std::filesystem::path rotated_path_for(const std::filesystem::path& dir, Date date, int n);

// "2024-05-31 13:04:05.123 INFO  target message\n", in local time. The message is kept on
// its one line: line breaks and other control characters in it (tabs apart) are written out
// as the two-character texts \n and \r, or \x and two hexadecimal digits.
std::string format_line(std::chrono::system_clock::time_point when, base::log::Level level,
                        std::string_view target, std::string_view message);

// Deletes the application's log files (and their rotated pieces) dated before the last
// `days_to_keep` days, today included; other files are never touched. Returns how many
// files were deleted.
std::size_t cleanup_old_logs(const std::filesystem::path& dir, int days_to_keep,
                             base::Clock& clock);

class Logger {
 public:
  // Opens today's file in `dir` for appending; a failure is retried with every record.
  Logger(std::filesystem::path dir, const std::shared_ptr<base::Clock>& clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Error, warning and info; debug and trace are dropped.
  static bool enabled(base::log::Level level);
  void log(base::log::Level level, std::string_view target, std::string_view message);
  // Nothing is buffered: every line is written when it is logged.
  void flush() {}

  std::filesystem::path current_path();

 private:
  base::log::FileWriter m_writer;
};

// Installs the daily log for the data folder as the process's log sink. Returns today's log
// path (also when the folder or file could not be made), or nullopt when a sink was already
// installed by an earlier call or otherwise; then nothing changes.
std::optional<std::filesystem::path> init(
    const std::filesystem::path& data_dir,
    const std::shared_ptr<base::Clock>& clock = base::real_clock());

}  // namespace zorv_cli_lib::logging
