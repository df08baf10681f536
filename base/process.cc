/*
 * Starts programs with posix_spawn and follows them through pipes to their exit status. Spawning
 * wires up three standard streams and leaves our pipe ends in the `Child`; `communicate` then
 * polls those ends, feeding input and collecting output, and reaps the process. A descriptor field
 * of -1 means no pipe or one already closed, and `m_reaped` guards the pid, since after reaping
 * the number may belong to another process. `run` chains spawning and communicating, and the
 * destructor kills and reaps whatever a caller leaves behind. The remaining functions edit
 * environment lists and probe pids.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"

extern char** environ;

namespace base {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// At most one field gets set: `exit 3` gives code 3 and no signal, death by SIGKILL gives signal 9
// and no code.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// write(2) on a pipe whose reader has gone away, as EPIPE for this call alone: SIGPIPE is
// blocked on this thread for the call, and the one it raised is taken off the pending set
// (unless one was already pending, which stays for its owner).
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // Sampled before the write, because afterwards a SIGPIPE that was already waiting could not be
  // told from the one this write raised.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t saved_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask);
  const ssize_t n = ::write(fd, data, size);
  const int saved_errno = errno;
  if (n < 0 && saved_errno == EPIPE && !already_pending) {
    // A zero time-out makes sigtimedwait take the pending signal or return at once. It must run
    // before the mask is restored, or the unblocked SIGPIPE would be delivered.
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  // The signal calls above may change errno, and callers decide by it whether to retry or stop.
  errno = saved_errno;
  return n;
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would hold the same underlying allocations and destroy them a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Close-on-exec is set as the pipe is created, so a child started by another thread at that
  // moment cannot keep an end open and hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// Arranges one standard stream of the child. `parent_end` receives our side of a pipe.
Result<void> plan_stream(SpawnSetup& setup, const Stdio& stdio, int target, bool child_reads,
                         UniqueFd& parent_end, UniqueFd& child_end) {
  switch (stdio.kind) {
    case Stdio::Kind::kInherit:
      return {};
    case Stdio::Kind::kNull:
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                       child_reads ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::Kind::kFile:
    case Stdio::Kind::kAppend: {
      int flags = O_WRONLY | O_CREAT | (stdio.kind == Stdio::Kind::kAppend ? O_APPEND : O_TRUNC);
      // An input file is opened read-only, without O_CREAT, so a missing one is an error rather
      // than a new empty file.
      if (child_reads) flags = O_RDONLY;
      // Opened here rather than in the child so that a bad path is reported to the caller.
      child_end = TRY(open_fd(stdio.path, flags, 0600));
      // The copy that dup2 makes at `target` stays open across exec. `child_end` must stay open in
      // the caller until posix_spawn has run, as the action only records its number.
      posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
      return {};
    }
    case Stdio::Kind::kFd:
      if (stdio.fd < 0) return fail(Error::invalid_input("spawn: no descriptor for a stream"));
      posix_spawn_file_actions_adddup2(&setup.actions, stdio.fd, target);
      return {};
    case Stdio::Kind::kPipe: {
      UniqueFd read_end;
      UniqueFd write_end;
      TRY_VOID(make_pipe(read_end, write_end));
      // The direction is the child's: for stdin it reads, so we keep the write end; for stdout and
      // stderr we keep the read end.
      if (child_reads) {
        parent_end = std::move(write_end);
        child_end = std::move(read_end);
      } else {
        parent_end = std::move(read_end);
        child_end = std::move(write_end);
      }
      posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
      return {};
    }
  }
  return {};
}

// Affects our end only: the two ends of a pipe have separate status flags, so the child still sees
// ordinary blocking reads and writes.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown status";
}

Result<Child> Child::spawn(const Command& command) {
  if (command.argv.empty()) return fail(Error::invalid_input("spawn: empty argv"));
  const std::string& program = command.argv.front();

  SpawnSetup setup;
  // Declared outside `plan_stream` so that the child's ends live until posix_spawn has used them.
  // They are not handed to the `Child`: a write end left open on our side would keep our reads
  // from ever reaching end of file.
  UniqueFd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  TRY_VOID(plan_stream(setup, command.in, STDIN_FILENO, true, parent_in, child_in));
  TRY_VOID(plan_stream(setup, command.out, STDOUT_FILENO, false, parent_out, child_out));
  TRY_VOID(plan_stream(setup, command.err, STDERR_FILENO, false, parent_err, child_err));
  // Nothing of ours beyond the three streams reaches the child, even a descriptor some
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // File actions run in the order added, so the directory changes after the streams are set up.
  // Stream files were opened by us and resolve against our directory, while a relative program
  // path resolves against `cwd`.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());

  // Blocked and ignored signals both survive exec. Clearing the mask and restoring default actions
  // keeps the child from, say, ignoring SIGTERM because we do.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.session == Session::kNew) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  sigset_t defaults;
  sigfillset(&defaults);
  // The action for SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  // The pointers borrow from `command.argv`, which outlives the call; posix_spawn takes non-const
  // pointers but does not write through them. The list must end in a null pointer.
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  // An engaged but empty list gives the child an empty environment; only nullopt passes ours on.
  if (command.env) {
    envp.reserve(command.env->size() + 1);
    for (const std::string& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  // posix_spawn returns the error number instead of setting errno, so `rc` is what gets reported.
  if (rc != 0) return fail(Error::from_errno(rc, "start " + program));

  Child child;
  child.m_pid = pid;
  child.m_stdin = parent_in.release();
  child.m_stdout = parent_out.release();
  child.m_stderr = parent_err.release();
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  this->~Child();
  // Leaves `other` with pid -1 and no descriptors, so its destructor neither signals nor closes
  // what now belongs here.
  m_pid = std::exchange(other.m_pid, -1);
  m_reaped = std::exchange(other.m_reaped, false);
  m_stdin = std::exchange(other.m_stdin, -1);
  m_stdout = std::exchange(other.m_stdout, -1);
  m_stderr = std::exchange(other.m_stderr, -1);
  m_status = std::exchange(other.m_status, std::nullopt);
  return *this;
}

Child::~Child() {
  close_pipes();
  // The pid check matters beyond tidiness: kill with -1 would signal every process we are
  // permitted to signal, and with 0 our own process group.
  if (m_pid > 0 && !m_reaped) {
    ::kill(m_pid, SIGKILL);
    int raw = 0;
    // After SIGKILL this wait is normally short. Without it the child would remain as a zombie.
    while (::waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
  }
  m_pid = -1;
}

void Child::close_pipes() {
  // Goes through pointers so that each field is reset to -1, which makes a second call harmless.
  for (int* fd : {&m_stdin, &m_stdout, &m_stderr}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

pid_t Child::release() {
  close_pipes();
  // Marking it reaped switches off the destructor's kill and makes `kill` do nothing. Reaping
  // falls to whoever takes the returned pid.
  m_reaped = true;
  return std::exchange(m_pid, -1);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // Answers from the stored status, because a second waitpid on a reaped pid would fail or meet
  // another child that reuses the number.
  if (m_reaped) return m_status;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(m_pid, &raw, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(Error::from_errno(errno, "wait for process " + std::to_string(m_pid)));
  // With WNOHANG, 0 means the child is still running, which is reported as an empty optional
  // rather than an error.
  if (rc == 0) return std::optional<ExitStatus>{};
  m_reaped = true;
  m_status = decode_status(raw);
  return m_status;
}

Result<ExitStatus> Child::wait() {
  if (m_reaped) {
    // Reaped with no stored status is the state that `release` leaves.
    if (m_status) return *m_status;
    return fail(Error::other("process was released"));
  }
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(m_pid, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(Error::from_errno(errno, "wait for process " + std::to_string(m_pid)));
  m_reaped = true;
  m_status = decode_status(raw);
  return *m_status;
}

Result<void> Child::kill(int signal) {
  if (m_reaped || m_pid <= 0) return {};
  // ESRCH counts as success: there is no process left to signal.
  if (::kill(m_pid, signal) != 0 && errno != ESRCH) {
    return fail(Error::from_errno(errno, "signal process " + std::to_string(m_pid)));
  }
  return {};
}

Result<void> Child::write_input(std::string_view input, milliseconds timeout) {
  if (m_stdin < 0) return fail(Error::invalid_input("the child's standard input is not piped"));
  const auto deadline = steady_clock::now() + timeout;
  const std::string what = "write to the standard input of process " + std::to_string(m_pid);
  // A blocking write could sit in a full pipe past the deadline; now it takes what fits and
  // returns.
  set_nonblocking(m_stdin);
  // Each return from here on goes through this, so stdin is closed whether the write succeeded,
  // failed or timed out.
  auto finish = [&](Result<void> result) {
    ::close(m_stdin);
    m_stdin = -1;
    return result;
  };
  std::size_t written = 0;
  // Empty input skips the loop and just closes stdin, giving the child end of file. For 1 MiB, a
  // first write that takes 65536 bytes moves `written` there, and the next one starts at that
  // offset.
  while (written < input.size()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return finish(fail(Error::timed_out(what + ": timed out")));
    pollfd ready{m_stdin, POLLOUT, 0};
    const auto slice = std::chrono::duration_cast<milliseconds>(deadline - now);
    // Rounds a remainder under one millisecond up to 1, as 0 would make poll return at once and
    // spin until the deadline.
    const int rc = ::poll(&ready, 1, static_cast<int>(std::max(slice, milliseconds(1)).count()));
    if (rc < 0 && errno != EINTR) return finish(fail(Error::from_errno(errno, "poll")));
    if (rc <= 0) continue;
    const ssize_t n =
        write_without_sigpipe(m_stdin, input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return finish(fail(Error::from_errno(errno, what)));
    }
  }
  return finish({});
}

Result<Output> Child::communicate(std::string_view input, std::optional<milliseconds> timeout,
                                  const std::stop_token& stop) {
  const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
  Output output;
  std::size_t written = 0;
  if (m_stdin >= 0) {
    set_nonblocking(m_stdin);
    // Nothing to write, so stdin closes now; a child such as `cat` would otherwise wait for input
    // forever.
    if (input.empty()) {
      ::close(m_stdin);
      m_stdin = -1;
    }
  }
  if (m_stdout >= 0) set_nonblocking(m_stdout);
  if (m_stderr >= 0) set_nonblocking(m_stderr);

  // Kills before waiting, or the wait could last as long as the child does.
  auto give_up = [&](Error error) -> Result<Output> {
    (void)kill(SIGKILL);
    (void)wait();
    close_pipes();
    return fail(std::move(error));
  };

  // Reads until the pipe is empty, which needs the descriptor to be non-blocking. End of file or a
  // real error closes it and sets the caller's field to -1, which drops that stream from later
  // polls.
  auto drain = [&](int& fd, std::string& into) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  };

  milliseconds backoff(1);
  for (;;) {
    if (stop.stop_requested()) return give_up(Error::cancelled("stopped waiting for the process"));
    auto now = steady_clock::now();
    if (now >= deadline) return give_up(Error::timed_out("process did not finish in time"));

    // With no pipes left there is nothing to poll, so the exit is checked with sleeps of 1, 2, 4,
    // 8, 16 and then 20 ms, cut short by the deadline.
    if (m_stdin < 0 && m_stdout < 0 && m_stderr < 0) {
      auto status = TRY(try_wait());
      if (status) {
        output.status = *status;
        return output;
      }
      auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
      std::this_thread::sleep_for(std::min({backoff, remaining, milliseconds(20)}));
      backoff = std::min(backoff * 2, milliseconds(20));
      continue;
    }

    pollfd fds[3];
    nfds_t count = 0;
    // Only open streams enter `fds`, so positions shift: with stdin closed, stdout is at 0 and
    // stderr at 1. An index of -1 marks a stream not polled in this round.
    int in_index = -1, out_index = -1, err_index = -1;
    if (m_stdin >= 0) {
      in_index = static_cast<int>(count);
      fds[count++] = {m_stdin, POLLOUT, 0};
    }
    if (m_stdout >= 0) {
      out_index = static_cast<int>(count);
      fds[count++] = {m_stdout, POLLIN, 0};
    }
    if (m_stderr >= 0) {
      err_index = static_cast<int>(count);
      fds[count++] = {m_stderr, POLLIN, 0};
    }
    // Short slices so that a stop request and a child that exited while a grandchild still
    // holds the pipes are both noticed.
    auto slice =
        std::min(std::chrono::duration_cast<milliseconds>(deadline - now), milliseconds(50));
    int rc = ::poll(fds, count, static_cast<int>(slice.count()));
    if (rc < 0 && errno != EINTR) return give_up(Error::from_errno(errno, "poll"));
    if (rc > 0) {
      // Tests for any event, not just POLLOUT: a reader that has gone shows as POLLERR, and the
      // write then fails with EPIPE.
      if (in_index >= 0 && fds[in_index].revents != 0) {
        ssize_t n = write_without_sigpipe(m_stdin, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A write error closes stdin but does not end the call; output and exit status are still
        // collected.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          ::close(m_stdin);
          m_stdin = -1;
        }
      }
      if (out_index >= 0 && fds[out_index].revents != 0) drain(m_stdout, output.out);
      if (err_index >= 0 && fds[err_index].revents != 0) drain(m_stderr, output.err);
    } else if (rc == 0) {
      // Nothing to read: if the child itself is gone, whatever still holds the pipes is not
      // ours to wait for.
      auto status = TRY(try_wait());
      if (status) {
        // Takes output that arrived between the poll timing out and the child's exit being seen.
        if (m_stdout >= 0) drain(m_stdout, output.out);
        if (m_stderr >= 0) drain(m_stderr, output.err);
        close_pipes();
        output.status = *status;
        return output;
      }
    }
  }
}

Result<Output> run(const Command& command, std::optional<milliseconds> timeout,
                   std::string_view input, const std::stop_token& stop) {
  auto child = Child::spawn(command);
  if (!child) return base::fail(std::move(child).error());
  return child->communicate(input, timeout, stop);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  // `environ` itself can be null, for instance after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // Removing first clears duplicates too. Setting A to 3 in {A=1, AB=2} gives {AB=2, A=3}: the new
  // entry goes last.
  remove_env_entry(env, name);
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

void remove_env_entry(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    // The size test keeps the index below in range, and the '=' test keeps longer names: removing
    // A leaves "AB=2", whose character at index 1 is 'B'.
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 checks without sending anything. EPERM means the process exists but is not ours to
  // signal; a zombie counts as existing.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_running(pid_t pid) {
  if (!process_exists(pid)) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // "pid (name) state ...": the name may hold anything, the state follows its last ')'.
  const auto close = stat->rfind(')');
  // In "812 (a) b) Z 1" the last ')' is followed by a space and then the state, hence the offset
  // of 2. Text without a state there counts as running.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

bool process_group_exists(pid_t group) {
  if (group <= 0) return false;
  // A negative pid addresses the whole group. Zero is refused above because it would probe our own
  // group.
  return ::kill(-group, 0) == 0 || errno == EPERM;
}

}  // namespace base
