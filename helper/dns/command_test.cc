/*
 * Checks the tool runner against simulated system tools in a sandbox, and its time budget by
 * direct calls. The runner tests cover each way a run can end: success, a non-zero exit status, a
 * failed spawn and a kill at the limit.
 */
#include "helper/dns/command.h"

#include <gtest/gtest.h>

#include "sim/sim.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(RunCommandWithin, ReportsSuccessExitStatusAndSpawnFailure) {
  zorv_sim::testing::SandboxEnv env;
  EXPECT_TRUE(run_command_within("/usr/bin/dscacheutil", {"-flushcache"}, std::nullopt));
  EXPECT_EQ(zorv_sim::recorded_calls("dscacheutil"),
            (std::vector<std::vector<std::string>>{{"-flushcache"}}));

  auto failed = run_command_within("/usr/bin/killall", {"-HUP", "nothing-like-it"}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "退出状态 exit status 1");

  // A program that does not exist fails at the spawn, so the text is the system's own and not an
  // exit status.
  auto missing = run_command_within("/usr/bin/no-such-tool", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RunCommandWithin, KillsAToolThatOutlivesItsBudget) {
  zorv_sim::testing::SandboxEnv env;
  // Makes the simulated dscacheutil hang for 60 s when called with -flushcache, far longer than
  // the runner's largest budget of 1.5 s.
  env.set_knobs("dscacheutil", {{"hang", {{"-flushcache", 60}}}});
  struct Case {
    const char* name;
    Deadline deadline;
  };
  const Case cases[] = {
      {"built-in budget", std::nullopt},
      {"deadline nearer than the budget", steady_clock::now() + 200ms},
      {"deadline already passed", steady_clock::now() - 1s},
  };
  for (const Case& c : cases) {
    const auto started = steady_clock::now();
    // All three cases must end in the same timeout text, whether the limit came from the built-in
    // budget or from a deadline.
    auto result = run_command_within("/usr/bin/dscacheutil", {"-flushcache"}, c.deadline);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "命令超时，已终止") << c.name;
    // Far below the hang of 60 s: the tool was killed, not waited for.
    EXPECT_LT(steady_clock::now() - started, 30s) << c.name;
  }
}

TEST(BudgetWithin, CapsAndClampsAtZero) {
  EXPECT_EQ(budget_within(std::nullopt, 1500ms), 1500ms);
  EXPECT_EQ(budget_within(steady_clock::now() - 1ms, 1500ms), 0ms);
  EXPECT_EQ(budget_within(steady_clock::now() + 1h, 1500ms), 1500ms);
  // An upper bound, not an exact value: some time passes before the function reads the clock, and
  // rounding up to whole milliseconds cannot lift the rest above 300.
  EXPECT_LE(budget_within(steady_clock::now() + 300ms, 1500ms), 300ms);
}

}  // namespace
}  // namespace zorv_tun::helper::macos
