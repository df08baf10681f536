// The proxy guard program around one check: start-up, its log file and sink, the
// termination signals, the single-instance lock, the one-second loop and the exit statuses.
// One thread; the log sink's mutex only serialises writes of records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/runtime.h"
#include "guard/guard.h"

namespace zorv_cli_proxy_guard::run {

inline constexpr std::uint64_t kLogSizeLimit = 1048576;
inline constexpr std::uint64_t kLogTailKept = 262144;
inline constexpr std::size_t kLineLimit = 8192;
inline constexpr std::size_t kLineKeep = 8128;
inline constexpr std::chrono::seconds kLoopPeriod{1};
inline constexpr int kEmptyChecksBeforeExit = 3;
inline constexpr int kExitAnotherGuard = 75;

// The open log file (or none) and its size in bytes.
struct LogFile {
  std::optional<base::UniqueFd> file;
  std::uint64_t size = 0;
};

LogFile open_log_file(const std::filesystem::path& path);
// Cuts the file to its last 256 KiB, starting at a line start; failures leave it unchanged.
void shrink_to_tail(const std::filesystem::path& path);

// The guard's log sink: "[LEVEL] message" lines into a bounded file, or standard error once
// the file is gone. Records above Info are dropped.
class FileLogger {
 public:
  // `usable`: the data folder passed its checks, so the file may be opened in it.
  FileLogger(std::filesystem::path path, bool usable);
  bool enabled(base::log::Level level) const;
  void log(base::log::Level level, std::string_view message);

  // The line as written: truncated to the line limit with a note of the bytes dropped.
  static std::string format_line(base::log::Level level, std::string_view message);

 private:
  base::log::FileWriter m_writer;
};

// SIGTERM, SIGHUP, SIGINT: end at once with status 0; the system releases the locks.
void on_terminate(int signal);

// `guard::GuardBackend` over the shared networksetup wire and process-group check.
class MacBackend final : public guard::GuardBackend {
 public:
  guard::BackendResult<std::vector<std::string>> active_endpoints() override;
  guard::BackendResult<zorv_cli_lib::proxy::macos_wire::Reading> read_for_recovery(
      const base::json& payload, const std::string& lease_endpoint) override;
  guard::BackendResult<void> restore(const base::json& payload, const std::string& lease_endpoint,
                                     const zorv_cli_lib::proxy::macos_wire::Reading& now) override;
  std::optional<std::string> original_endpoint(const base::json& payload) override;
  bool owner_calls_running(std::uint32_t owner_pid) override;
};

// The one-second loop after the single-instance lock is taken; returns the exit status.
int loop(const std::filesystem::path& data_dir, guard::GuardBackend& backend, base::Clock& clock);

// The whole program; returns its exit status.
int run();

}  // namespace zorv_cli_proxy_guard::run
