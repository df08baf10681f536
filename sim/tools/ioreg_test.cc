/*
 * Runs the simulated ioreg as a separate process inside a sandbox and checks its printed text and
 * exit status. The sandbox environment comes first in both tests, before the helper resolves the
 * tool's path. State edits and knobs reach the next call because a new process reads them afresh.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/sandbox.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"

namespace zorv_sim {
namespace {

using namespace std::chrono_literals;

// When the run yields no result, the expectation fails but an empty Output is returned, so the
// caller's later checks still execute.
base::Output ioreg(std::vector<std::string> args) {
  args.insert(args.begin(), base::sandbox::system_path("/usr/sbin/ioreg").string());
  auto output = base::run(base::Command{.argv = args}, 10s);
  EXPECT_TRUE(output.has_value());
  return output ? *output : base::Output{};
}

TEST(IoregSim, PrintsThePlatformExpertDevice) {
  testing::SandboxEnv env;
  auto out = ioreg({"-rd1", "-c", "IOPlatformExpertDevice"});
  EXPECT_TRUE(out.status.success());
  // Searching backwards from position 0 can match only at the very start, so 0 means the output
  // begins with this text.
  EXPECT_EQ(out.out.rfind("+-o MacBookPro16,1  <class IOPlatformExpertDevice, id 0x", 0), 0u)
      << out.out;
  // The UUID has no fallback in the tool, unlike model and serial number, so this line shows that
  // the sandbox's state supplies one.
  EXPECT_NE(out.out.find("\n      \"IOPlatformUUID\" = \"4B1D5C2E-7A3F-5D8E-9C1B-2E3F4A5B6C7D\"\n"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("\"IOPolledInterface\" = \"SMCPolledInterface is not serializable\""),
            std::string::npos);

  // The same query with the options spelt apart, and another class that matches nothing.
  EXPECT_EQ(ioreg({"-r", "-d", "1", "-cIOPlatformExpertDevice"}).out, out.out);
  auto other = ioreg({"-rd1", "-c", "IOUSBHostDevice"});
  EXPECT_TRUE(other.status.success());
  EXPECT_EQ(other.out, "");

  auto bad = ioreg({"-Z"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.err.find("illegal option -- Z"), std::string::npos);
}

TEST(IoregSim, FollowsStateAndKnobs) {
  testing::SandboxEnv env;
  ASSERT_TRUE(update_state("ioreg", [](base::json& state) {
    state["platform_uuid"] = "00000000-1111-2222-3333-444444444444";
  }));
  EXPECT_NE(ioreg({"-rd1", "-c", "IOPlatformExpertDevice"})
                .out.find("\"IOPlatformUUID\" = \"00000000-1111-2222-3333-444444444444\""),
            std::string::npos);

  // The key must go entirely: an empty string would still print the property.
  ASSERT_TRUE(update_state("ioreg", [](base::json& state) { state.erase("platform_uuid"); }));
  EXPECT_EQ(ioreg({"-rd1", "-c", "IOPlatformExpertDevice"}).out.find("IOPlatformUUID"),
            std::string::npos);

  // The failure is keyed by the value given to -c; without that option the key would be "*".
  env.set_knobs("ioreg",
                {{"fail", {{"IOPlatformExpertDevice", {{"exit", 1}, {"stderr", "boom\n"}}}}}});
  auto failed = ioreg({"-rd1", "-c", "IOPlatformExpertDevice"});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.err, "boom\n");
}

}  // namespace
}  // namespace zorv_sim
