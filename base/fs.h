// File-system primitives shared by all programs: an owning descriptor, whole-file reads,
// folders with an exact mode, and whole-file locks. Every descriptor is opened
// close-on-exec, so a child never inherits one (an inherited lock would outlive a crash).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// open(2) with O_CLOEXEC added; the error names the path.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// The whole file; kNotFound when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most `limit` bytes; kInvalidData when the file is larger.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);
// The same from an open descriptor, to its end; `path` names it in errors.
Result<std::string> read_fd_limited(int fd, const std::filesystem::path& path, std::size_t limit);
// Writes in place (create or truncate) with the given mode, then syncs.
Result<void> write_file(const std::filesystem::path& path, std::string_view data,
                        mode_t mode = 0600);

// Creates the folder (and missing parents with the same mode) and then sets `mode` exactly,
// so the result does not depend on the process umask.
Result<void> create_dir_with_mode(const std::filesystem::path& path, mode_t mode);
Result<void> set_mode(const std::filesystem::path& path, mode_t mode);

enum class LockMode { kBlocking, kNonBlocking };
// flock(LOCK_EX) on an open descriptor. Non-blocking: kUnavailable when another holder has it.
Result<void> lock_exclusive(int fd, LockMode mode);

}  // namespace base
