#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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

Result<std::string> read_fd_limited(int fd, const std::filesystem::path& path, std::size_t limit) {
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return fail(Error::invalid_data("read " + path.string() + ": larger than " +
                                      std::to_string(limit) + " bytes"));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd = TRY(open_fd(path, O_RDONLY));
  return read_fd_limited(fd.get(), path, limit);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file_limited(path, static_cast<std::size_t>(-1) / 2);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  UniqueFd fd = TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "write " + path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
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
  if (!parent.empty() && parent != path) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) TRY_VOID(create_dir_with_mode(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno, "create folder " + path.string()));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat " + path.string()));
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error::from_errno(ENOTDIR, "create folder " + path.string()));
  }
  return set_mode(path, mode);
}

Result<void> lock_exclusive(int fd, LockMode mode) {
  int op = LOCK_EX | (mode == LockMode::kNonBlocking ? LOCK_NB : 0);
  for (;;) {
    if (::flock(fd, op) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(Error::make(ErrorKind::kUnavailable, "lock is held"));
    return fail(Error::from_errno(errno, "lock"));
  }
}

}  // namespace base
