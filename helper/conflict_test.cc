#include "helper/conflict.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "helper/identity_install.h"
#include "helper/supervisor.h"
#include "helper/testing/fake_dns.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

const std::string kDigest(64, 'a');

fs::path copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

// Waits (generously) until `pid` runs the executable `exe`.
bool wait_for_exe(pid_t pid, const fs::path& exe) {
  for (int i = 0; i < 400; ++i) {
    if (process_exe(pid) == exe) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The pid of the first child of `parent`, once it runs `exe`.
std::optional<pid_t> child_running(pid_t parent, const fs::path& exe) {
  for (int i = 0; i < 400; ++i) {
    auto output = base::run(
        base::Command{.argv = {"/bin/ps", "-o", "pid=", "--ppid", std::to_string(parent)}});
    if (output && !output->out.empty()) {
      const pid_t pid = std::stoi(output->out);
      if (wait_for_exe(pid, exe)) return pid;
    }
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

TEST(Conflict, ParsingAndSelection) {
  EXPECT_EQ(conflict::parse_ps_pairs("  1     0\n 42 +1\nbad line\n7\n 9 8 extra\n"),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {42, 1}, {9, 8}}));
  const fs::path sibling = "/sb/Library/Application Support/Zorv";
  EXPECT_TRUE(conflict::is_kernel_path(sibling / "runtime" / kDigest / "sing-box", sibling));
  EXPECT_FALSE(
      conflict::is_kernel_path(sibling / "runtime" / kDigest.substr(1) / "sing-box", sibling));
  EXPECT_FALSE(conflict::is_kernel_path(sibling / "runtime/x" / kDigest / "sing-box", sibling));
  EXPECT_FALSE(conflict::is_kernel_path(sibling / "sing-box", sibling));

  const conflict::Sibling zorv{sibling, "zorv-helper", "Zorv"};
  const std::vector<conflict::ProcInfo> processes = {
      {10, 1, sibling / "runtime" / kDigest / "sing-box", "/x/zorv-helper"},
      {11, 1, sibling / "runtime" / kDigest / "sing-box", "/x/bash"},
      {12, 1, sibling / "runtime" / kDigest / "sing-box", std::nullopt},
  };
  auto selected = conflict::select_kernels(processes, zorv);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].first, 10u);
}

TEST(Conflict, TakesOverTheSiblingsCoreButNeverKillsIt) {
  zorv_sim::testing::SandboxEnv sandbox;
  const fs::path own = sandbox.root() / "Library/Application Support/zorv-cli";
  const fs::path sibling = sandbox.root() / "Library/Application Support/Zorv";
  const fs::path helper = copy_program("/bin/bash", sibling / "zorv-helper");
  const fs::path core = copy_program("/bin/bash", sibling / "runtime" / kDigest / "sing-box");
  const fs::path stray =
      copy_program("/bin/bash", sibling / "runtime" / kDigest / "other" / "sing-box");

  base::Clock& real = *base::real_clock();
  // Nothing of the sibling runs: nothing to do.
  auto none = conflict::take_over(own, real);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto start = [&](const std::string& core_script) {
    base::Command command;
    command.argv = {helper.string(), "-c", "\"$0\" -c \"$1\" & wait", core.string(), core_script};
    command.out = base::Stdio::null();
    command.err = base::Stdio::null();
    return base::Child::spawn(command);
  };

  auto obedient = start("while :; do sleep 0.05; done");
  ASSERT_TRUE(obedient);
  auto obedient_core = child_running(obedient->pid(), core);
  ASSERT_TRUE(obedient_core);
  // A core started by hand (its parent is not the sibling helper) is left alone.
  base::Command by_hand;
  by_hand.argv = {core.string(), "-c", "sleep 30"};
  auto hand = base::Child::spawn(by_hand);
  ASSERT_TRUE(hand);
  ASSERT_TRUE(wait_for_exe(hand->pid(), core));

  auto taken = conflict::take_over(own, real);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, std::optional<std::string>("Zorv"));
  EXPECT_FALSE(process_exe(*obedient_core) == core);
  EXPECT_TRUE(base::process_exists(hand->pid()));
  (void)hand->kill(SIGKILL);

  // A core that ignores SIGTERM fails the take-over after 5 s and is still alive. The wait
  // polls on the clock it is given: once it sleeps, the test carries it to the deadline.
  auto stubborn = start("trap '' TERM; while :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn);
  auto stubborn_core = child_running(stubborn->pid(), core);
  ASSERT_TRUE(stubborn_core);
  base::FakeClock fake;
  auto taking = std::async(std::launch::async, [&] { return conflict::take_over(own, fake); });
  EXPECT_TRUE(fake.wait_for_sleepers(1, 30s));
  fake.advance(5s);
  auto refused = taking.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Zorv 的隧道内核没有在 5 秒内退出");
  EXPECT_TRUE(process_exe(*stubborn_core) == core) << "never SIGKILLed";
  ::kill(*stubborn_core, SIGKILL);
  (void)stray;
}

TEST(Sweep, SignalsOnlyTheRecordedCore) {
  zorv_sim::testing::SandboxEnv sandbox;
  const fs::path support = sandbox.root() / "Library/Application Support/zorv-cli";
  fs::create_directories(support / "tun");
  const fs::path core = copy_program("/bin/sleep", support / "runtime" / kDigest / "sing-box");
  SupervisorEnv env;
  env.support_dir = support;
  env.clock = base::real_clock();
  env.users = [](uid_t) { return std::optional<UserEntry>(); };
  auto dns = std::make_shared<testing::FakeDns>();
  env.dns = dns;
  Supervisor supervisor(std::move(env));

  base::Command command;
  command.argv = {core.string(), "30"};
  auto child = base::Child::spawn(command);
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_for_exe(child->pid(), core));
  const std::string started = ps_start(child->pid()).value_or("");
  ASSERT_FALSE(started.empty());

  // Another start time, or an empty one: never signalled; the files go all the same.
  for (const std::string& recorded : {std::string("Thu Jan  1 00:00:00 1970"), std::string()}) {
    ASSERT_TRUE(base::write_file(
        supervisor.pid_path(), fmt::format("{}\n{}\n{}\n", child->pid(), recorded, core.string())));
    ASSERT_TRUE(base::write_file(supervisor.config_path(), "{}"));
    supervisor.sweep_stale();
    EXPECT_TRUE(base::process_exists(child->pid()));
    EXPECT_FALSE(fs::exists(supervisor.pid_path()));
    EXPECT_FALSE(fs::exists(supervisor.config_path()));
  }

  ASSERT_TRUE(base::write_file(supervisor.pid_path(),
                               fmt::format("{}\n{}\n{}\n", child->pid(), started, core.string())));
  // A core left by an earlier helper is no child of this one: whoever adopted it reaps it as
  // it ends. Reaped only after the sweep, this test's own child would stay a zombie, which the
  // sweep takes for a core that outlives its grace; so it is reaped while the sweep runs.
  auto sweep = std::async(std::launch::async, [&] { supervisor.sweep_stale(); });
  std::optional<base::ExitStatus> ended;
  EXPECT_TRUE(base::eventually([&] {
    auto done = child->try_wait();
    if (done && *done) ended = **done;
    return ended.has_value();
  }));
  sweep.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  const auto calls = dns->calls();
  EXPECT_NE(std::count(calls.begin(), calls.end(), "restore_or_clear"), 0);
}

}  // namespace
}  // namespace zorv_tun::helper::macos
