// Child processes: started from an argv vector (never through a shell and never looked up
// through PATH), standard streams each to the null device, a pipe, a file or inherited.
// A `Child` owns its process: dropping it unreaped kills it by pid and reaps it. One thread
// uses a Child at a time; `run` is safe to call from any number of threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it

  bool success() const { return code && *code == 0; }
  // "exit status 3" or "signal 9"; used inside error texts.
  std::string describe() const;
};

struct Stdio {
  enum class Kind { kNull, kPipe, kInherit, kFile, kAppend, kFd };
  Kind kind = Kind::kNull;
  std::filesystem::path path;  // for kFile (truncate) and kAppend
  int fd = -1;                 // for kFd: a descriptor the caller keeps open until spawn returns

  static Stdio null() { return {Kind::kNull, {}}; }
  static Stdio pipe() { return {Kind::kPipe, {}}; }
  static Stdio inherit() { return {Kind::kInherit, {}}; }
  static Stdio file(std::filesystem::path p) { return {Kind::kFile, std::move(p)}; }
  static Stdio append(std::filesystem::path p) { return {Kind::kAppend, std::move(p)}; }
  // The child gets a copy of `descriptor` (which stays the caller's, close-on-exec).
  static Stdio from_fd(int descriptor) { return {Kind::kFd, {}, descriptor}; }
};

enum class Session { kInherit, kNew };

struct Command {
  // argv[0] is the executable's path as used on this machine (see base/sandbox.h).
  std::vector<std::string> argv;
  // Full environment as "NAME=value"; nullopt passes the caller's environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // kNew starts the child in its own session, so a signal to our process group misses it.
  Session session = Session::kInherit;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

class Child {
 public:
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return m_pid; }

  // Polls without blocking: the exit status once the child has ended (it is then reaped).
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // Sends the signal unless the child was already reaped (a reaped pid may be reused).
  Result<void> kill(int signal);

  // Writes all of `input` to the piped stdin and closes it, within `timeout`. A child that
  // closed its end (or exited) before taking it all is an error with EPIPE, never a SIGPIPE to
  // this process; past the time-out the error kind is kTimedOut. Either way stdin is closed and
  // the child keeps running. For callers that must know the whole input arrived.
  Result<void> write_input(std::string_view input, std::chrono::milliseconds timeout);

  // Writes `input` to a piped stdin and closes it, reads piped stdout and stderr at the same
  // time (a chatty child cannot fill one pipe while we wait on the other) until both close and
  // the child exits. A child that stops reading its stdin only ends the writing. On time-out or
  // a stop request the child is killed with SIGKILL and reaped, and the error kind is kTimedOut
  // or kCancelled.
  Result<Output> communicate(std::string_view input,
                             std::optional<std::chrono::milliseconds> timeout,
                             const std::stop_token& stop = {});

  // Gives up ownership: the process is neither killed nor reaped by this object.
  pid_t release();

 private:
  Child() = default;
  void close_pipes();

  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_stderr = -1;
  std::optional<ExitStatus> m_status;
};

// Spawns, communicates and reaps. Stdout and stderr default to pipes; a piped stdin is fed
// `input`.
Result<Output> run(const Command& command,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::string_view input = {}, const std::stop_token& stop = {});

// The process environment as "NAME=value" entries, for building a child's environment.
std::vector<std::string> current_environment();
// Replaces or adds NAME in an environment list.
void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value);
void remove_env_entry(std::vector<std::string>& env, std::string_view name);

// True when a process with this pid exists (it may belong to another user).
bool process_exists(pid_t pid);
// True while the process runs: one that has ended and waits to be reaped (a zombie) exists
// but no longer runs.
bool process_running(pid_t pid);
// True while any process is a member of the process group `group`.
bool process_group_exists(pid_t group);

}  // namespace base
