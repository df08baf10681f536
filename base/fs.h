// File-system primitives shared by all programs: an owning descriptor, whole-file reads,
// folders with an exact mode, and whole-file locks. Every descriptor is opened
// close-on-exec, so a child never inherits one (an inherited lock would outlive a crash).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

// What `open_regular` requires of the file it opened, beyond being a regular file.
struct RegularLimits {
  std::optional<uid_t> owner;             // it belongs to this user
  std::optional<std::uint64_t> max_size;  // it is no larger, in bytes
};

// Why `open_regular` refused: the open itself failed (`error` holds its errno; ELOOP is
// reported as kSymlink), or the opened file failed a check.
enum class FileRefusal { kOpen, kSymlink, kNotRegular, kWrongOwner, kTooLarge };

struct OpenRefused {
  FileRefusal refusal = FileRefusal::kOpen;
  Error error;  // names the path and the reason, for callers without texts of their own
};

struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  uid_t owner = 0;
  mode_t mode = 0;  // the permission bits
  nlink_t links = 0;
};

// Opens `path` with `flags` plus O_NOFOLLOW and O_CLOEXEC (a final symbolic link is refused,
// never followed), then checks on the open descriptor, so that nothing can be swapped in
// between, that it is a regular file within `limits`. Add O_NONBLOCK to the flags where a
// FIFO planted at the path must not block the open.
Result<RegularFile, OpenRefused> open_regular(const std::filesystem::path& path, int flags,
                                              const RegularLimits& limits = {}, mode_t mode = 0600);
// The same for `name` inside the open folder `dir`, which the caller has checked, so that no
// folder on the way can be swapped either.
Result<RegularFile, OpenRefused> open_regular_at(int dir, const std::filesystem::path& name,
                                                 int flags, const RegularLimits& limits = {},
                                                 mode_t mode = 0600);

// The whole file; kNotFound when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most `limit` bytes; kInvalidData when the file is larger.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);
// The same from an open descriptor, to its end; `path` names it in errors.
Result<std::string> read_fd_limited(int fd, const std::filesystem::path& path, std::size_t limit);
// Writes every byte to an open descriptor, retrying short and interrupted writes. The error
// names `path` when one is given ("write <path>"), else just "write".
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path = {});
// The same over a socket with send(2) and MSG_NOSIGNAL, so that a peer that hung up is an
// EPIPE error here rather than a SIGPIPE that ends the process.
Result<void> send_all(int fd, std::string_view bytes);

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
