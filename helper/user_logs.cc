/*
 * Keeps the helper's log and the core's log inside the user's own home, where the user can change
 * the directories while the helper may run as root. UserLogs::open walks down from the home
 * directory by descriptor, verifying each level, and later log files are opened relative to the
 * last one. The core's output runs from spawn_with_pipe through a pipe to a detached thread, whose
 * pump writes it into the current sink. begin_sing_box must come before each spawn: it opens the
 * sink and returns the generation by which pump tells its own run from a newer one.
 */
#include "helper/user_logs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/sandbox.h"
#include "helper/files.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::strerror(err); }

// C calls stop at the first NUL, so a name with one inside would open something other than what
// was checked.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string data_dir_name() {
  auto identity = zorv_tun::identity::try_identity();
  return identity ? std::string(identity->data_dir_name) : std::string(".zorv-cli");
}

}  // namespace

std::optional<UserEntry> system_user_lookup(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // An unknown uid returns 0 with found left null, so both are tested. An entry too big for the
  // 4096 bytes, or one without a home, also counts as no user.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return UserEntry{uid, found->pw_gid, base::sandbox::system_path(found->pw_dir)};
}

fs::path data_dir_under(const fs::path& home) { return home / data_dir_name(); }

// Works on an open descriptor, so the directory checked is the one used afterwards, even if its
// path is changed. Group and other write access is always refused; strict refuses read and search
// too. Mode 0755 passes the plain test, since 0755 & 0022 is 0, but fails the strict one, since
// 0755 & 0055 is 0055.
TextResult<void> verify_dir(int fd, uid_t uid, bool strict) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::fail(fmt::format("读取目录状态失败：{}", sys_text(errno)));
  if (!S_ISDIR(st.st_mode)) return base::fail(std::string("不是目录"));
  if (st.st_uid != uid) return base::fail(std::string("目录属主不是连接用户"));
  if ((st.st_mode & 0022) != 0) return base::fail(std::string("目录允许 group/other 写入"));
  if (strict && (st.st_mode & 0055) != 0) return base::fail(std::string("私有目录权限不是 0700"));
  return {};
}

// An existing directory is taken as it is or refused, never repaired; mode, uid and gid apply only
// to one created here.
TextResult<base::UniqueFd> open_or_create_dir(int parent, std::string_view name, mode_t mode,
                                              uid_t uid, gid_t gid, bool strict) {
  if (has_nul(name)) return base::fail(std::string("目录名含 NUL"));
  const std::string c_name(name);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, c_name.c_str(), flags);
  if (fd >= 0) {
    base::UniqueFd dir(fd);
    TRY_VOID(verify_dir(dir.get(), uid, strict));
    return dir;
  }
  // Only a name that does not exist leads to creation. A symbolic link fails the open with a
  // different errno because of O_NOFOLLOW, and is refused here.
  if (errno != ENOENT) return base::fail(fmt::format("打开 {} 失败：{}", name, sys_text(errno)));
  if (::mkdirat(parent, c_name.c_str(), mode) != 0) {
    return base::fail(fmt::format("创建 {} 失败：{}", name, sys_text(errno)));
  }
  fd = ::openat(parent, c_name.c_str(), flags);
  if (fd < 0) return base::fail(fmt::format("重新打开 {} 失败：{}", name, sys_text(errno)));
  base::UniqueFd dir(fd);
  // Only root can hand the directory to the user; without root it already belongs to the creating
  // user.
  if (::geteuid() == 0 && ::fchown(dir.get(), uid, gid) != 0) {
    return base::fail(fmt::format("{} 属主/权限设置失败：{}", name, sys_text(errno)));
  }
  // mkdirat's mode is cut by the umask: under 077 a requested 0755 would become 0700.
  if (::fchmod(dir.get(), mode) != 0) {
    return base::fail(fmt::format("{} 属主/权限设置失败：{}", name, sys_text(errno)));
  }
  TRY_VOID(verify_dir(dir.get(), uid, strict));
  return dir;
}

TextResult<base::UniqueFd> open_log_at(int dir, std::string_view name, uid_t uid) {
  if (has_nul(name)) return base::fail(std::string("文件名含 NUL"));
  // Non-blocking: a FIFO the user put in place of the log must not hang the helper's open.
  auto opened = base::open_regular_at(dir, std::string(name),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, {}, 0644);
  if (!opened) {
    if (opened.error().refusal == base::FileRefusal::kNotRegular) {
      return base::fail(std::string("日志不是普通文件"));
    }
    return base::fail(
        fmt::format("打开 {} 失败：{}", name, sys_text(opened.error().error.sys_errno)));
  }
  // Root is accepted besides the user, because a log created by a helper running as root belongs
  // to root.
  if (opened->owner != uid && opened->owner != 0) return base::fail(std::string("日志属主不合法"));
  if ((opened->mode & 0022) != 0) return base::fail(std::string("日志允许 group/other 写入"));
  // With a second hard link, appending here would also change a file known under another name.
  if (opened->links > 1) return base::fail(std::string("日志有多个硬链接"));
  return std::move(opened->fd);
}

// Keeps one old file: helper.log at or above the limit becomes helper.log.1, replacing the
// previous one. Descriptors already open follow the moved file, so a caller has to reopen the name
// to write to a new one.
void rotate_in_dir(int dir, std::string_view name, std::uint64_t limit) {
  const std::string c_name(name);
  struct stat st {};
  if (::fstatat(dir, c_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < limit) return;
  const std::string rotated = fmt::format("{}.{}", name, 1);
  (void)::unlinkat(dir, rotated.c_str(), 0);
  (void)::renameat(dir, c_name.c_str(), dir, rotated.c_str());
}

UserLogs::UserLogs(uid_t uid, base::UniqueFd dir, base::UniqueFd helper, fs::path sing_box)
    : m_uid(uid),
      m_dir(std::move(dir)),
      m_sing_box_path(std::move(sing_box)),
      m_helper(std::move(helper)) {}

TextResult<std::shared_ptr<UserLogs>> UserLogs::open(const UserEntry& user) {
  const std::string home = user.home.string();
  if (has_nul(home)) return base::fail(std::string("路径含 NUL"));
  const int home_fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home_fd < 0) {
    return base::fail(fmt::format("打开 {} 失败：{}", base::sandbox::mac_path(user.home).string(),
                                  sys_text(errno)));
  }
  base::UniqueFd home_dir(home_fd);
  TRY_VOID(verify_dir(home_dir.get(), user.uid, false));
  base::UniqueFd data =
      TRY(open_or_create_dir(home_dir.get(), data_dir_name(), 0700, user.uid, user.gid, true));
  base::UniqueFd logs =
      TRY(open_or_create_dir(data.get(), "helper-logs", 0755, user.uid, user.gid, false));
  // Rotated before the open, so the descriptor kept for the helper's lines belongs to the fresh
  // file.
  rotate_in_dir(logs.get(), "helper.log", kHelperLogLimit);
  base::UniqueFd helper = TRY(open_log_at(logs.get(), "helper.log", user.uid));
  // For display only; the file itself is opened through the verified directory descriptor.
  fs::path sing_box = data_dir_under(user.home) / "helper-logs" / "sing-box.log";
  return std::shared_ptr<UserLogs>(
      new UserLogs(user.uid, std::move(logs), std::move(helper), std::move(sing_box)));
}

void UserLogs::append_helper(std::string_view line) {
  std::lock_guard lock(m_helper_mutex);
  struct stat st {};
  if (::fstat(m_helper.get(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kHelperLogLimit) {
    rotate_in_dir(m_dir.get(), "helper.log", kHelperLogLimit);
    // A failed reopen keeps writing into the moved file rather than losing the line.
    if (auto reopened = open_log_at(m_dir.get(), "helper.log", m_uid))
      m_helper = std::move(*reopened);
  }
  (void)base::write_all(m_helper.get(), fmt::format("{}\n", line));
}

void UserLogs::set_capture_done(std::future<void> done) {
  std::lock_guard lock(m_capture_mutex);
  m_capture_done = std::move(done);
}

TextResult<std::uint64_t> UserLogs::begin_sing_box() {
  std::optional<std::future<void>> previous;
  {
    std::lock_guard lock(m_capture_mutex);
    previous = std::exchange(m_capture_done, std::nullopt);
  }
  // Gives the previous run's capture thread up to half a second to write its last lines, without
  // letting a stuck one block the new start.
  if (previous && previous->valid()) previous->wait_for(std::chrono::milliseconds(500));

  const std::uint64_t generation = m_generation.fetch_add(1) + 1;
  m_write_failed.store(false);

  struct stat st {};
  if (::fstatat(m_dir.get(), "sing-box.log", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kSingBoxLogLimit) {
    (void)::unlinkat(m_dir.get(), "sing-box.log", 0);
  } else {
    rotate_in_dir(m_dir.get(), "sing-box.log", kSingBoxLogLimit);
  }
  base::UniqueFd file = TRY(open_log_at(m_dir.get(), "sing-box.log", m_uid));
  std::uint64_t size = 0;
  // Appending continues an existing file, so the count starts at its size and not at zero.
  if (::fstat(file.get(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);

  std::lock_guard lock(m_sink_mutex);
  m_sink = SingBoxSink{std::move(file), size, generation};
  return generation;
}

void UserLogs::pump(int read_fd, std::uint64_t generation) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    bool failed = false;
    {
      std::lock_guard lock(m_sink_mutex);
      // Goes on reading instead of leaving: a writer still on an outdated pipe would otherwise
      // block once it is full, or be hit by SIGPIPE once it is closed.
      if (!m_sink || m_sink->generation != generation) continue;
      // Tested before the write, so a chunk that would cross the limit goes into an emptied file.
      // With a limit of 100, 90 written and 20 arriving, the count restarts and ends at 20.
      if (m_sink->written + chunk.size() > kSingBoxLogLimit) {
        rotate_in_dir(m_dir.get(), "sing-box.log", kSingBoxLogLimit);
        if (auto reopened = open_log_at(m_dir.get(), "sing-box.log", m_uid)) {
          (void)::ftruncate(reopened->get(), 0);
          m_sink->file = std::move(*reopened);
        } else {
          (void)::ftruncate(m_sink->file.get(), 0);
        }
        m_sink->written = 0;
      }
      if (base::write_all(m_sink->file.get(), chunk)) {
        m_sink->written += chunk.size();
      } else {
        failed = true;
      }
    }
    // The exchange lets only the first failure of a run reach the helper log; begin_sing_box
    // resets the flag. The sink lock is already released here.
    if (failed && !m_write_failed.exchange(true)) {
      append_helper("sing-box 日志写入失败，本次连接剩余输出丢弃");
    }
  }
  ::close(read_fd);
}

base::Result<base::Child> spawn_with_pipe(base::Command command,
                                          const std::shared_ptr<UserLogs>& logs,
                                          std::uint64_t generation) {
  int fds[2];
  // Close-on-exec keeps the write ends out of other programs the helper launches; one that
  // inherited them would hold the pipe open after the core has exited.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::from_errno(errno, "pipe"));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_out(fds[1]);
  // A second descriptor for the same pipe, so that stdout and stderr land in one log in the order
  // they were written.
  const int dup_fd = ::fcntl(write_out.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return base::fail(base::Error::from_errno(errno, "dup"));
  base::UniqueFd write_err(dup_fd);

  std::promise<void> done;
  std::future<void> done_future = done.get_future();
  try {
    std::thread capture(
        [logs, generation, fd = read_end.release(), done = std::move(done)]() mutable {
          ::pthread_setname_np(::pthread_self(), "zorv-singbox-log");
          logs->pump(fd, generation);
          done.set_value();
        });
    // Nobody joins this thread; the future stored below is how the next begin_sing_box learns that
    // it has finished.
    capture.detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error::other(fmt::format("启动日志读线程失败：{}", e.what())));
  }
  logs->set_capture_done(std::move(done_future));

  command.in = base::Stdio::null();
  command.out = base::Stdio::from_fd(write_out.get());
  command.err = base::Stdio::from_fd(write_err.get());
  // Our copies of the write ends close when this returns, so the capture thread sees the end
  // of the pipe when the core exits.
  return base::Child::spawn(command);
}

}  // namespace zorv_tun::helper::macos
