/*
 * Appends formatted records to a file chosen by a policy, switching files when the policy's path
 * changes and asking for room before the limit is passed. A line that cannot be written is handed
 * to the policy's `lost`.
 */
#include "base/log_file.h"

#include <sys/stat.h>

#include <utility>

namespace base::log {

FileWriter::FileWriter(FileWriterOptions options, std::unique_ptr<FilePolicy> policy,
                       std::shared_ptr<Clock> clock)
    : m_options(std::move(options)), m_clock(std::move(clock)), m_policy(std::move(policy)) {
  std::lock_guard guard(m_mutex);
  m_path = m_policy->path_for(m_clock->wall_now());
  open(false);
}

void FileWriter::open(bool moved) {
  m_file = m_policy->open(m_path, moved);
  // Counting starts from the size already on disk, so appending to an old file respects the limit.
  struct stat info {};
  m_size = m_file.valid() && ::fstat(m_file.get(), &info) == 0
               ? static_cast<std::uint64_t>(info.st_size)
               : 0;
}

void FileWriter::log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const auto now = m_clock->wall_now();
  const std::string line = m_options.format(now, level, target, message);
  const bool give_up = m_options.reopen == Reopen::kGiveUp;

  std::lock_guard guard(m_mutex);
  if (m_given_up) {
    m_policy->lost(line);
    return;
  }
  // The path is compared for each record; with a path that depends on the day, the first record
  // after midnight moves the writer.
  if (std::filesystem::path path = m_policy->path_for(now); path != m_path) {
    m_file.reset();
    m_path = std::move(path);
    open(true);
  } else if (!m_file.valid() && !give_up) {
    open(false);
  }
  if (!m_file.valid()) {
    m_given_up = give_up;
    m_policy->lost(line);
    return;
  }
  // With a limit of 10, two 5-byte lines fit exactly; a third makes room first.
  if (m_size + line.size() > m_options.max_size) {
    m_file.reset();
    m_policy->make_room(m_path);
    open(false);
    if (give_up && m_file.valid() && m_size + line.size() > m_options.max_size) m_file.reset();
    if (!m_file.valid()) {
      m_given_up = give_up;
      m_policy->lost(line);
      return;
    }
  }
  if (!write_all(m_file.get(), line)) {
    m_policy->lost(line);
    return;
  }
  m_size += line.size();
}

std::filesystem::path FileWriter::current_path() {
  std::lock_guard guard(m_mutex);
  return m_path;
}

}  // namespace base::log
