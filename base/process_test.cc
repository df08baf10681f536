/*
 * Exercises process handling against real children, mostly short /bin/sh scripts, and checks
 * output, exit status, error kind and whether the pid is gone. Scripts that sleep for 30 seconds
 * stand for a child that will not end by itself in time, so those tests pass only if a time-out, a
 * stop request, a signal or a destructor ends the wait. Pid checks tell reaped from merely dead,
 * since a zombie still exists.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(Process, ReadsBothStreamsAtOnceWithoutDeadlock) {
  // 1 MiB on stderr before anything on stdout would block a reader that drains stdout first.
  auto out = run(sh("head -c 1048576 /dev/zero >&2; echo done"), 20s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->status.success());
  // The shell reaches `echo` only after `head` has written its whole 1 MiB, so this text proves
  // stderr was being drained meanwhile.
  EXPECT_EQ(out->out, "done\n");
  EXPECT_EQ(out->err.size(), 1048576u);
}

TEST(Process, FeedsStdinAndReportsExitCodeAndSignal) {
  Command cat = sh("cat; exit 3");
  // Stdin defaults to the null device, so it must be piped for the input to arrive. `cat` ends
  // when `communicate` closes the pipe, and `exit 3` then sets the status.
  cat.in = Stdio::pipe();
  auto out = run(cat, 10s, "hello");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "hello");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.describe(), "exit status 3");

  // `$$` is the shell's own pid, so the direct child dies by the signal and only `signal` is set.
  auto killed = run(sh("kill -9 $$"), 10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_EQ(killed->status.describe(), "signal 9");
}

TEST(Process, AChildThatStopsReadingItsInputIsAnErrorNotASignal) {
  // More than a pipe holds, to a child that exits without reading: the write fails with EPIPE
  // once it is gone. Without care that failure is a SIGPIPE, which ends this process.
  const std::string big(1 << 20, 'x');
  Command quits = sh("exit 0");
  quits.in = Stdio::pipe();
  auto child = Child::spawn(quits);
  ASSERT_TRUE(child);
  auto written = child->write_input(big, 10s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().sys_errno, EPIPE) << written.error().message;
  // `write_input` has already closed stdin, so this call just collects output and reaps the child.
  auto out = child->communicate({}, 10s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->status.success());

  auto fed = run(quits, 10s, big);
  ASSERT_TRUE(fed) << "communicate only stops writing";
  EXPECT_TRUE(fed->status.success());

  // `sleep` never reads, so the pipe fills and stays full with its reader alive: a time-out rather
  // than EPIPE.
  Command stalls = sh("sleep 30");
  stalls.in = Stdio::pipe();
  auto stalled = Child::spawn(stalls);
  ASSERT_TRUE(stalled);
  auto late = stalled->write_input(big, 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::kTimedOut);

  auto unpiped = Child::spawn(sh("exit 0"));
  ASSERT_TRUE(unpiped);
  EXPECT_FALSE(unpiped->write_input("x", 1s)) << "stdin is not piped";
}

TEST(Process, TimeOutKillsAndReaps) {
  auto child = Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  auto out = child->communicate({}, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::kTimedOut);
  // Fails if the child was killed but not reaped, because a zombie's pid still exists.
  EXPECT_FALSE(process_exists(pid));
}

TEST(Process, StopRequestCancelsTheWait) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // With no time-out given, the stop request has to end this call; polling in slices of at most 50
  // ms lets it be noticed.
  auto out = run(sh("sleep 30"), std::nullopt, {}, stop.get_token());
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread still
  // joinable ends the program.
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::kCancelled);
}

TEST(Process, ChildInheritsNoDescriptorOfOurs) {
  // Even a descriptor opened without O_CLOEXEC stays out of the child. It sits at a high
  // number so that a descriptor the child opens for itself cannot be mistaken for it.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaky = ::dup2(opened, 200);
  ::close(opened);
  ASSERT_EQ(leaky, 200);
  // /proc/self is `ls` itself, so the listing shows the descriptors that the spawned child really
  // holds.
  auto out = run(Command{.argv = {"/bin/ls", "/proc/self/fd"}}, 10s);
  ::close(leaky);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.find("200\n"), std::string::npos) << out->out;
}

TEST(Process, EnvironmentFilesAndMissingProgram) {
  const TempDir folder("zorv-proc-");
  const std::filesystem::path& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  Command cmd = sh("echo \"$ZORV_X\"; echo err >&2");
  // Replaces the whole environment, so the script sticks to `echo`, which is built into the shell
  // and needs no PATH.
  cmd.env = std::vector<std::string>{"ZORV_X=42"};
  cmd.out = Stdio::append(dir / "log");
  cmd.err = Stdio::append(dir / "log");
  ASSERT_TRUE(run(cmd, 10s));
  ASSERT_TRUE(run(cmd, 10s));
  // Stdout and stderr open the same file separately. Append mode puts each write at the current
  // end, so neither stream overwrites the other and the second run adds to the first.
  EXPECT_EQ(*read_file(dir / "log"), "42\nerr\n42\nerr\n");

  // Streams onto descriptors the caller opened: each dup'ed into place, ours left open.
  auto log = open_fd(dir / "fd-log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(log);
  Command to_fd = sh("echo out; echo err >&2");
  to_fd.out = Stdio::from_fd(log->get());
  to_fd.err = Stdio::from_fd(log->get());
  ASSERT_TRUE(run(to_fd, 10s));
  EXPECT_EQ(*read_file(dir / "fd-log"), "out\nerr\n");
  // F_GETFD gives -1 for a closed descriptor, so this shows that spawning left the caller's one
  // open.
  EXPECT_GE(::fcntl(log->get(), F_GETFD), 0);
  EXPECT_FALSE(run(Command{.argv = {"/bin/true"}, .out = Stdio::from_fd(-1)}));

  auto missing = run(Command{.argv = {"/nonexistent/tool"}});
  ASSERT_FALSE(missing);
  // The ENOENT returned by posix_spawn becomes kNotFound, and the message carries the program
  // path.
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_NE(missing.error().message.find("/nonexistent/tool"), std::string::npos);
}

TEST(Process, DroppingAChildKillsIt) {
  pid_t pid;
  {
    auto child = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Leaving the inner scope ran the destructor, which kills and waits, so the pid is already gone
  // here without polling.
  EXPECT_FALSE(process_exists(pid));
}

TEST(Process, AnEndedChildExistsUntilReapedButNoLongerRuns) {
  // `exec` replaces the shell with `sleep`, so the pid being watched and signalled is that of the
  // sleeping program itself.
  auto child = Child::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  EXPECT_TRUE(process_running(pid));
  ASSERT_TRUE(child->kill(SIGTERM));
  // Not reaped yet: the ended child waits as a zombie.
  ASSERT_TRUE(eventually([&] { return !process_running(pid); }));
  EXPECT_TRUE(process_exists(pid));
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(process_running(0));
}

TEST(Process, GrandchildHoldingThePipeDoesNotHangTheWait) {
  // The background `sleep` inherits both output pipes and keeps them open after the shell exits,
  // so end of file does not come. A quiet poll slice followed by `try_wait` ends the call.
  auto out = run(sh("sleep 5 & echo started"), 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "started\n");
}

TEST(Process, EnvHelpers) {
  std::vector<std::string> env = {"A=1", "AB=2"};
  set_env_entry(env, "A", "3");
  remove_env_entry(env, "AB");
  // Removing "AB" must leave "A=3", and setting "A" must have replaced "A=1" rather than added a
  // second entry.
  EXPECT_EQ(env, std::vector<std::string>{"A=3"});
}

}  // namespace
}  // namespace base
