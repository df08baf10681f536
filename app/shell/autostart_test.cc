/*
 * Checks launch at login against a simulated service-management interface and a home folder in a
 * sandbox. Knobs decide how registration answers, and the tests then look at three things
 * together: the agent's state, whether the legacy plist still exists, and the logged line. The
 * main rule under test is that turning on or migrating removes the plist only when the agent is
 * enabled, while turning off removes it in any case.
 */
#include "app/shell/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/testing/capture_sink.h"
#include "platform/privilege_agent.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::autostart {
namespace {

namespace fs = std::filesystem;
// `legacy()` below spells out the same id in its file name, so the two must change together.
constexpr std::string_view kBundleId = "org.zorv.client";

TEST(LaunchedAtLogin, OnlyTheExactMarks) {
  struct Case {
    const char* name;
    const char* variable;  // nullptr: unset
    std::vector<std::string> argv;
    bool expected;
  };
  // The variable must equal "1" exactly, so "true" and " 1" fail, and "--autostart" in the program
  // name's place is not looked at.
  const Case cases[] = {
      {"plain", nullptr, {"zorv-cli"}, false},
      {"variable 1", "1", {"zorv-cli"}, true},
      {"variable true", "true", {"zorv-cli"}, false},
      {"variable with a blank", " 1", {"zorv-cli"}, false},
      {"argument", nullptr, {"zorv-cli", "--headless", "--autostart"}, true},
      {"program name only", nullptr, {"--autostart"}, false},
  };
  for (const Case& c : cases) {
    if (c.variable != nullptr) {
      ::setenv("ZORV_CLI_AUTOSTART", c.variable, 1);
    } else {
      ::unsetenv("ZORV_CLI_AUTOSTART");
    }
    EXPECT_EQ(launched_at_login(c.argv), c.expected) << c.name;
  }
  ::unsetenv("ZORV_CLI_AUTOSTART");
}

// Gives each test its own home folder, simulated service and captured log. Tests change the
// service's answers by calling `knobs` again, before or between the calls they check.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { knobs(); }
  // The test binary is not inside a bundle; the stand-in is pointed at the bundle mimic.
  void knobs(base::json extra = base::json::object()) {
    // Added to every set of knobs, so a test that names only its own knob still points at the
    // bundle.
    extra["bundle"] = (sandbox.root() / "Applications/zorv-cli.app").string();
    sandbox.set_knobs("smappservice", extra);
  }
  // Built by hand and not with `legacy_plist_path`, so the tests also check the path which that
  // function returns.
  fs::path legacy() const {
    return sandbox.home() / "Library" / "LaunchAgents" / "org.zorv.client.plist";
  }
  void write_legacy() {
    fs::create_directories(legacy().parent_path());
    ASSERT_TRUE(base::write_file(legacy(), "<plist/>"));
  }

  zorv_sim::testing::SandboxEnv sandbox;
  base::log::CaptureSink log;
};

TEST_F(AutostartTest, OnRegistersTheAgentAndRetiresTheLegacyItemOffUndoesBoth) {
  write_legacy();
  ASSERT_TRUE(is_enabled(kBundleId));  // the legacy item alone counts
  auto on = set_enabled(kBundleId, true, *base::real_clock());
  ASSERT_TRUE(on) << on.error();
  // The plist is gone because the agent came back as enabled; the approval test below shows the
  // other outcome.
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_TRUE(zorv_tun::privilege::agent::is_loaded(kAgentPlist));
  EXPECT_TRUE(is_enabled(kBundleId));
  EXPECT_NE(log.text().find("已删除旧版开机自启登录项（" + legacy().string() + "）"),
            std::string::npos);

  ASSERT_TRUE(set_enabled(kBundleId, false, *base::real_clock()));
  EXPECT_FALSE(zorv_tun::privilege::agent::is_loaded(kAgentPlist));
  EXPECT_FALSE(is_enabled(kBundleId));
}

TEST_F(AutostartTest, AwaitingApprovalCountsAsOnAndKeepsTheLegacyItem) {
  write_legacy();
  knobs({{"requires_approval", true}});
  ASSERT_TRUE(set_enabled(kBundleId, true, *base::real_clock()));
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_NE(log.text().find("INFO zorv_cli_lib::autostart 开机自启等待系统批准，暂时保留旧登录项"),
            std::string::npos);
  // With the plist deleted, only the pending registration can make the next check true.
  ASSERT_TRUE(fs::remove(legacy()));
  EXPECT_TRUE(is_enabled(kBundleId));
}

TEST_F(AutostartTest, UnusableRegistrationsAreErrors) {
  knobs({{"register_error", "Operation not permitted"}});
  // The service's own text reaches the caller unchanged, because `set_enabled` passes registration
  // errors straight on.
  EXPECT_EQ(set_enabled(kBundleId, true, *base::real_clock()).error(), "Operation not permitted");
  EXPECT_FALSE(is_enabled(kBundleId));
  // Here registration itself gives no error, but the status is neither enabled nor waiting for
  // approval, so the message is built from the status name.
  knobs({{"status", 3}});
  EXPECT_EQ(set_enabled(kBundleId, true, *base::real_clock()).error(),
            "开机自启注册后仍不可用（not_found）");
}

TEST_F(AutostartTest, OffDeletesTheLegacyItemEvenWhenUnregisteringFails) {
  write_legacy();
  knobs({{"status", 1}, {"unregister_error", "Unregister refused"}});
  EXPECT_EQ(set_enabled(kBundleId, false, *base::real_clock()).error(), "Unregister refused");
  // The error above does not cut the work short: the plist is deleted before the result is
  // returned.
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(AutostartTest, RepairMigratesOnlyWhenTheAgentIsEnabled) {
  struct Case {
    const char* name;
    base::json knobs;
    bool kept;
    const char* line;
  };
  const Case cases[] = {
      {"approval pending",
       {{"requires_approval", true}},
       true,
       "WARN zorv_cli_lib::autostart 开机自启迁移暂未完成（requires_approval），保留旧登录项"},
      {"registration refused",
       {{"register_error", "Operation not permitted"}},
       true,
       "WARN zorv_cli_lib::autostart 开机自启迁移失败，保留旧登录项：Operation not permitted"},
      {"enabled", base::json::object(), false,
       "INFO zorv_cli_lib::autostart 开机自启已迁移到 SMAppService agent"},
  };
  for (const Case& c : cases) {
    // Each case starts from the same point: default answers, no registered agent and a fresh
    // plist, which an earlier case may have deleted. Only then are the case's own knobs set.
    knobs();
    ASSERT_TRUE(zorv_tun::privilege::agent::unregister(kAgentPlist));
    write_legacy();
    knobs(c.knobs);
    repair(kBundleId, *base::real_clock());
    EXPECT_EQ(fs::exists(legacy()), c.kept) << c.name;
    // The log is shared by all the cases, but the expected lines differ, so an earlier case cannot
    // satisfy a later one.
    EXPECT_NE(log.text().find(c.line), std::string::npos) << c.name << "\n" << log.text();
  }
}

TEST_F(AutostartTest, WithoutHomeThereIsNoLegacyItem) {
  // The file really exists, so the results below come from the missing HOME and not from a missing
  // plist.
  write_legacy();
  ::unsetenv("HOME");
  EXPECT_EQ(legacy_plist_path(kBundleId), std::nullopt);
  EXPECT_FALSE(is_enabled(kBundleId));
  repair(kBundleId, *base::real_clock());  // looks for nothing, registers nothing
  // Shows that `repair` returned before it reached registration.
  EXPECT_EQ(zorv_tun::privilege::agent::status(kAgentPlist),
            zorv_tun::privilege::HelperStatus::kNotRegistered);
  ::setenv("HOME", sandbox.home().c_str(), 1);
  // The plist was left untouched while HOME was unset.
  EXPECT_TRUE(fs::exists(legacy()));
}

}  // namespace
}  // namespace zorv_cli_lib::autostart
