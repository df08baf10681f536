#include "platform/service_management.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "sim/testing/sandbox.h"

namespace platform::service_management {
namespace {

constexpr std::string_view kAgent = "com.zorv.cli.autostart.plist";
constexpr std::string_view kAgentLabel = "com.zorv.cli.autostart";
constexpr std::string_view kDaemon = "com.zorv.cli.helper.plist";
constexpr std::string_view kDaemonLabel = "com.zorv.cli.helper";

class ServiceManagementTest : public ::testing::Test {
 protected:
  // Knobs that name the sandbox's bundle (the test runs outside any) and keep launchd from
  // loading the daemon, with `extra` merged in.
  void set_knobs(const std::string& extra = "{}") {
    base::json knobs = base::json::parse(extra);
    knobs["bundle"] = (sandbox.root() / "Applications/zorv-cli.app").string();
    knobs["no_load"] = true;
    sandbox.set_knobs(kKnobName, knobs);
  }
  void write_state(const std::string& text) {
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "launchd.json", text));
  }
  // A state file whose job entry under `domain` is `entry` (JSON text).
  void write_entry(std::string_view domain, std::string_view label, std::string_view entry) {
    write_state(fmt::format(R"({{"domains": {{"{}": {{"{}": {}}}}}}})", domain, label, entry));
  }

  zorv_sim::testing::SandboxEnv sandbox;
};

// The state file is kept by other processes: a member of the wrong type makes the entry a
// damaged one, which reads as absent and is replaced whole by the next registration.
TEST_F(ServiceManagementTest, DamagedJobEntriesReadAsAbsent) {
  const std::vector<std::string> damaged = {
      R"({"registered": true, "status": "enabled"})",
      R"({"registered": "yes", "status": 1})",
      R"({"registered": true, "status": 1.5})",
      R"({"registered": true, "status": 1, "pid": "12"})",
      R"({"registered": true, "status": 1, "loaded": 1})",
      R"({"registered": true, "status": 1, "mach_services": "x"})",
      R"({"registered": true, "status": 1, "exec_path": 7})",
      R"("enabled")",
      R"([1, 2])",
  };
  set_knobs();
  for (const std::string& entry : damaged) {
    write_entry(user_domain(), kAgentLabel, entry);
    EXPECT_EQ(agent_status(kAgent), kNotRegistered) << entry;
    EXPECT_TRUE(unregister_agent(kAgent)) << entry;
    ASSERT_TRUE(register_agent(kAgent)) << entry;
    EXPECT_EQ(agent_status(kAgent), kEnabled) << entry;

    write_entry("system", kDaemonLabel, entry);
    EXPECT_EQ(daemon_status(kDaemon), kNotRegistered) << entry;
    EXPECT_TRUE(unregister_daemon(kDaemon)) << entry;
    ASSERT_TRUE(register_daemon(kDaemon)) << entry;
    EXPECT_EQ(daemon_status(kDaemon), kEnabled) << entry;
  }
  for (const std::string_view state : {R"({"domains": []})", R"({"domains": {"system": 3}})",
                                       R"({"login_items_opened": "x"})", "[]", "{"}) {
    write_state(std::string(state));
    EXPECT_EQ(daemon_status(kDaemon), kNotRegistered) << state;
    open_login_items();
    EXPECT_TRUE(register_daemon(kDaemon)) << state;
    EXPECT_EQ(daemon_status(kDaemon), kEnabled) << state;
  }
}

// A knob of the wrong type is ignored, as if it were absent.
TEST_F(ServiceManagementTest, KnobsOfTheWrongTypeAreIgnored) {
  const std::vector<std::string> knobs = {
      R"({"unavailable": "yes"})",
      R"({"status": "enabled", "daemon_status": [1]})",
      R"({"requires_approval": 1})",
      R"({"register_error": 5, "unregister_error": {}, "daemon_register_error": 1})",
  };
  for (const std::string& text : knobs) {
    set_knobs(text);
    write_state("{}");
    EXPECT_TRUE(available()) << text;
    EXPECT_EQ(agent_status(kAgent), kNotRegistered) << text;
    EXPECT_TRUE(register_agent(kAgent)) << text;
    EXPECT_EQ(agent_status(kAgent), kEnabled) << text;
    EXPECT_TRUE(unregister_agent(kAgent)) << text;
    EXPECT_TRUE(register_daemon(kDaemon)) << text;
    EXPECT_EQ(daemon_status(kDaemon), kEnabled) << text;
  }
  sandbox.set_knobs(kKnobName, {{"bundle", 3}});
  EXPECT_FALSE(main_bundle_path().empty());
  // A refusal knob keeps its own fields sound: a wrong-typed one falls back to its default.
  set_knobs(R"({"daemon_unregister_error": {"code": "x", "domain": 1, "description": "no"}})");
  auto refused = unregister_daemon(kDaemon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().domain, kErrorDomain);
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().description, "no");
  set_knobs(R"({"daemon_register_error": {"code": 5, "still_registers": "x"}})");
  write_state("{}");
  auto not_registered = register_daemon(kDaemon);
  ASSERT_FALSE(not_registered);
  EXPECT_EQ(not_registered.error().code, 5);
  EXPECT_EQ(daemon_status(kDaemon), kNotRegistered);
}

}  // namespace
}  // namespace platform::service_management
