#include "platform/privilege_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/fake_clock.h"
#include "platform/service_management.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::privilege::agent {
namespace {

using zorv_sim::testing::SandboxEnv;

constexpr std::string_view kGuardPlist = "com.zorv.cli.proxyguard.plist";

class AgentTest : public ::testing::Test {
 protected:
  // The test binary is not inside a bundle; the stand-in is pointed at the bundle mimic.
  void knobs(base::json extra = base::json::object()) {
    // Each call replaces the earlier knobs, so the bundle has to be named again every time;
    // without it the plist would be looked up around the test binary.
    extra["bundle"] = (sandbox.root() / "Applications/zorv-cli.app").string();
    sandbox.set_knobs("smappservice", extra);
  }
  void SetUp() override { knobs(); }

  // GoogleTest builds a new fixture for each test, so registrations do not carry over from one to
  // the next.
  SandboxEnv sandbox;
};

TEST_F(AgentTest, WithoutTheInterface) {
  knobs({{"unavailable", true}});
  EXPECT_EQ(status(kGuardPlist), HelperStatus::kUnsupported);
  // Without the interface there is nothing to unregister, which is success, while registering is
  // an error.
  EXPECT_TRUE(unregister(kGuardPlist));
  EXPECT_EQ(ensure_registered(kGuardPlist).error(), "这台 macOS 不支持 SMAppService");
  EXPECT_EQ(ensure_registered_loaded(kGuardPlist, *base::real_clock()).error(),
            "这台 macOS 不支持 SMAppService");
}

TEST_F(AgentTest, RegisteredAgentIsLoadedByLaunchd) {
  EXPECT_EQ(status(kGuardPlist), HelperStatus::kNotRegistered);
  // The bundle has no plist of this name, which sets it apart from an agent that is merely not
  // registered.
  EXPECT_EQ(status("com.zorv.cli.missing.plist"), HelperStatus::kNotFound);
  EXPECT_FALSE(is_loaded(kGuardPlist));
  // The launchd stand-in loads the job for real: the wait for it keeps real time.
  auto registered = ensure_registered_loaded(kGuardPlist, *base::real_clock());
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(*registered, HelperStatus::kEnabled);
  EXPECT_TRUE(job_loaded("com.zorv.cli.proxyguard"));
  EXPECT_EQ(status(kGuardPlist), HelperStatus::kEnabled);
  const auto job = sandbox.state(
      "launchd")["domains"]["gui/" + std::to_string(::getuid())]["com.zorv.cli.proxyguard"];
  // The record holds the path as macOS would show it, without the sandbox root in front.
  EXPECT_EQ(job["program"], "/Applications/zorv-cli.app/Contents/MacOS/zorv-cli-proxy-guard");

  ASSERT_TRUE(unregister(kGuardPlist));
  EXPECT_EQ(status(kGuardPlist), HelperStatus::kNotRegistered);
  EXPECT_FALSE(is_loaded(kGuardPlist));
}

TEST_F(AgentTest, ApprovalPendingIsReturnedWithoutWaiting) {
  knobs({{"requires_approval", true}});
  base::FakeClock clock;  // never advanced: any wait would hang the test
  auto registered = ensure_registered_loaded(kGuardPlist, clock);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(*registered, HelperStatus::kRequiresApproval);
  EXPECT_FALSE(is_loaded(kGuardPlist));
  EXPECT_EQ(ensure_registered(kGuardPlist).value(), HelperStatus::kRequiresApproval)
      << "a pending registration is not registered again";
}

TEST_F(AgentTest, EnabledButNeverLoadedFailsAfterOneRepair) {
  knobs({{"no_load", true}});
  // The clock jumps over each sleep, so the full wait is measured without spending it.
  base::FakeClock clock(base::FakeClock::Pace::kJumpToWake);
  const auto started = clock.now();
  auto registered = ensure_registered_loaded(kGuardPlist, clock);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "重新注册后 launchd 里仍然没有这个任务");
  // Nine pauses of 100 ms in each of two rounds: 2 x 900 = 1800 ms. The first check of a round
  // does not pause.
  EXPECT_EQ(clock.now() - started, std::chrono::milliseconds(1800))
      << "two rounds of ten checks, 100 ms apart";
}

TEST_F(AgentTest, SystemRefusalsAreItsOwnTexts) {
  knobs({{"register_error", "Operation not permitted"}});
  EXPECT_EQ(ensure_registered(kGuardPlist).error(), "Operation not permitted");
  // 7 is none of the known status numbers: registering refuses it, and status reports it as
  // unsupported.
  knobs({{"status", 7}});
  EXPECT_EQ(ensure_registered(kGuardPlist).error(), "SMAppService 注册状态不可用");
  EXPECT_EQ(status(kGuardPlist), HelperStatus::kUnsupported);
  knobs();
  // The agent must be registered first, or unregister would return success before it ever reached
  // the refusal.
  ASSERT_TRUE(ensure_registered(kGuardPlist));
  knobs({{"unregister_error", "Unregister refused"}});
  EXPECT_EQ(unregister(kGuardPlist).error(), "Unregister refused");
}

TEST(AgentLabel, DropsOnlyTheTrailingPlistEnding) {
  EXPECT_EQ(label_of("com.zorv.cli.proxyguard.plist"), "com.zorv.cli.proxyguard");
  EXPECT_EQ(label_of("com.zorv.cli.autostart"), "com.zorv.cli.autostart");
}

}  // namespace
}  // namespace zorv_tun::privilege::agent
