// The log files of the programs: each record becomes one line in the program's own format,
// appended whole to a file whose size the writer counts. Before a line would take the file
// past its limit the program's policy makes room (the application rotates its daily file,
// the guard cuts its file down to the tail). Logging never fails toward its callers.
// `FileWriter` is thread-safe: one mutex serialises records, and the policy is called only
// under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "base/runtime.h"

namespace base::log {

// One record as the line written, its final line break included.
using LineFormat =
    std::function<std::string(std::chrono::system_clock::time_point when, Level level,
                              std::string_view target, std::string_view message)>;

// Which file a writer appends to, how it is opened and how room is made in it.
class FilePolicy {
 public:
  virtual ~FilePolicy() = default;
  // The file for a record made at `when`; when it differs from the open one the writer moves
  // to it.
  virtual std::filesystem::path path_for(std::chrono::system_clock::time_point when) = 0;
  // Opens `path` for appending; an invalid descriptor when it cannot. `moved` is true when
  // the writer leaves another file for this one.
  virtual UniqueFd open(const std::filesystem::path& path, bool moved) = 0;
  // The file, now closed, would pass the limit with the next line: make room in it.
  virtual void make_room(const std::filesystem::path& path) = 0;
  // A line the file could not take; dropped unless the policy puts it elsewhere.
  virtual void lost(std::string_view /*line*/) {}
};

// What a writer does when it has no file to write to.
enum class Reopen {
  kRetry,   // every record tries to open the file again
  kGiveUp,  // a file that cannot be opened, or has no room even after making room, is given
            // up for good: every later line goes to the policy's `lost`
};

struct FileWriterOptions {
  LineFormat format;
  std::uint64_t max_size = 0;      // a line that alone is longer is still written whole
  Level max_level = Level::kInfo;  // records above it are dropped
  Reopen reopen = Reopen::kRetry;
};

class FileWriter {
 public:
  // Opens the file for the present moment at once.
  FileWriter(FileWriterOptions options, std::unique_ptr<FilePolicy> policy,
             std::shared_ptr<Clock> clock);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool enabled(Level level) const { return level <= m_options.max_level; }
  void log(Level level, std::string_view target, std::string_view message);
  // The file the writer appends to now.
  std::filesystem::path current_path();

 private:
  void open(bool moved);  // m_mutex held

  const FileWriterOptions m_options;
  const std::shared_ptr<Clock> m_clock;
  std::mutex m_mutex;
  // Guarded by m_mutex.
  std::unique_ptr<FilePolicy> m_policy;
  std::filesystem::path m_path;
  UniqueFd m_file;
  std::uint64_t m_size = 0;  // as counted by the writer
  bool m_given_up = false;
};

}  // namespace base::log
