/*
 * Wraps the POSIX calls for opening, reading, writing, locking and creating, and turns their
 * failures into Result errors. The functions that open a path hold it in a UniqueFd, which closes
 * it on every way out, and pass the bare number on: read_file goes through read_file_limited to
 * read_fd_limited, write_file through write_all. The open, read, write, send and lock loops start
 * again on EINTR, so a signal is not reported as a failure.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The source is emptied before the old descriptor is closed, so one descriptor never has two
  // owners.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path.string()));
  return UniqueFd(fd);
}

Result<RegularFile, OpenRefused> open_regular(const std::filesystem::path& path, int flags,
                                              const RegularLimits& limits, mode_t mode) {
  // AT_FDCWD makes a relative path start at the current folder; an absolute path ignores it.
  return open_regular_at(AT_FDCWD, path, flags, limits, mode);
}

Result<RegularFile, OpenRefused> open_regular_at(int dir, const std::filesystem::path& path,
                                                 int flags, const RegularLimits& limits,
                                                 mode_t mode) {
  const auto refuse = [&](FileRefusal refusal, Error error) {
    return fail(OpenRefused{refusal, std::move(error)});
  };
  int fd;
  do {
    // O_NOFOLLOW covers only the last part of the path. Flags take effect before the checks below:
    // O_TRUNC would already have emptied a file that is then refused.
    fd = ::openat(dir, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // Too many links in the folders before the name also give ELOOP, and so kSymlink.
    return refuse(err == ELOOP ? FileRefusal::kSymlink : FileRefusal::kOpen,
                  Error::from_errno(err, "open " + path.string()));
  }
  // Owned from here on, so each refusal below closes it.
  UniqueFd opened(fd);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) {
    return refuse(FileRefusal::kOpen, Error::from_errno(errno, "stat " + path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(FileRefusal::kNotRegular,
                  Error::invalid_data(path.string() + ": not a regular file"));
  }
  if (limits.owner && st.st_uid != *limits.owner) {
    return refuse(FileRefusal::kWrongOwner,
                  Error::make(ErrorKind::kPermissionDenied,
                              path.string() + ": owned by user " + std::to_string(st.st_uid)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly max_size bytes passes.
  if (limits.max_size && size > *limits.max_size) {
    return refuse(FileRefusal::kTooLarge,
                  Error::invalid_data(path.string() + ": larger than " +
                                      std::to_string(*limits.max_size) + " bytes"));
  }
  // 07777 keeps the set-user-ID, set-group-ID and sticky bits besides the nine rwx bits.
  return RegularFile{std::move(opened), size, st.st_uid, static_cast<mode_t>(st.st_mode & 07777),
                     st.st_nlink};
}

Result<std::string> read_fd_limited(int fd, const std::filesystem::path& path, std::size_t limit) {
  const auto too_large = [&] {
    return fail(Error::invalid_data("read " + path.string() + ": larger than " +
                                    std::to_string(limit) + " bytes"));
  };
  // A regular file is read straight into a buffer of its size, one byte more so that the
  // end shows at once; the buffer still grows when the file does meanwhile (or has no size).
  std::size_t expected = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    expected = static_cast<std::size_t>(st.st_size);
  }
  std::string data;
  // For 20000 bytes the buffer is 20001: the first read can take everything, and the next has one
  // byte of room to see the end without doubling.
  data.resize(std::max<std::size_t>(expected + 1, 16384));
  std::size_t used = 0;
  for (;;) {
    // A read with no room left would return 0 and look like the end of the file.
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Checked after each read, because a pipe, or a file that grew after fstat, passes the size
    // check above.
    if (used > limit) return too_large();
  }
  data.resize(used);
  return data;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd = TRY(open_fd(path, O_RDONLY));
  return read_fd_limited(fd.get(), path, limit);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Half the size_t range is no limit in practice, and keeps expected + 1 from wrapping to 0.
  return read_file_limited(path, static_cast<std::size_t>(-1) / 2);
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, path.empty() ? "write" : "write " + path.string()));
    }
    // After a short write only the rest is sent again: 4 of 10 bytes written leaves 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // On a non-blocking socket a full buffer ends in an EAGAIN error, when part of the bytes may
    // already have gone out.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The mode counts only when the file is created, less the umask; an existing file keeps its own.
  // The old content is gone from here on, even if the write fails.
  UniqueFd fd = TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY_VOID(write_all(fd.get(), data, path));
  if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno, "sync " + path.string()));
  return {};
}

Result<void> set_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return fail(Error::from_errno(errno, "chmod " + path.string()));
  }
  return {};
}

Result<void> create_dir_with_mode(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path parent = path.parent_path();
  // The parent of "/" is "/" itself, which would recurse forever; a bare relative name has an
  // empty parent.
  if (!parent.empty() && parent != path) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) TRY_VOID(create_dir_with_mode(parent, mode));
  }
  // EEXIST may mean a folder, possibly just made by another process, or some other file, which the
  // check below tells apart.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno, "create folder " + path.string()));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat " + path.string()));
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error::from_errno(ENOTDIR, "create folder " + path.string()));
  }
  // With umask 022, mkdir turns 0770 into 0750; this restores 0770. A folder that already existed
  // gets the mode too.
  return set_mode(path, mode);
}

Result<void> lock_exclusive(int fd, LockMode mode) {
  int op = LOCK_EX | (mode == LockMode::kNonBlocking ? LOCK_NB : 0);
  for (;;) {
    // The lock belongs to the open file description: duplicates of the descriptor share it, while
    // a separate open of the same file conflicts even within one process.
    if (::flock(fd, op) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(Error::make(ErrorKind::kUnavailable, "lock is held"));
    return fail(Error::from_errno(errno, "lock"));
  }
}

}  // namespace base
