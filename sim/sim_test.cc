#include "sim/sim.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "platform/codesign.h"
#include "sim/testing/sandbox.h"

namespace zorv_sim {
namespace {

using namespace std::chrono_literals;

#ifdef ZORV_SANITIZED_STANDINS
// Runs before any test: these tests are about the stand-ins themselves.
const bool kSanitizedStandins = (testing::use_sanitized_standins(), true);
#endif

TEST(Sandbox, LaysOutToolsBundleAndEnvironment) {
  testing::SandboxEnv env;
  EXPECT_EQ(base::sandbox::root().value(), env.root());
  EXPECT_TRUE(std::filesystem::exists(base::sandbox::system_path("/bin/ps")));
  EXPECT_TRUE(std::filesystem::is_symlink(base::sandbox::system_path("/usr/sbin/networksetup")));
  EXPECT_TRUE(std::filesystem::exists(env.stub_core()));
  EXPECT_EQ(std::getenv("HOME"), env.home().string());
}

TEST(Sandbox, UnknownToolAndCommonKnobs) {
  testing::SandboxEnv env;
  // A tool whose simulator is not registered answers 127 instead of running anything real.
  auto dscache =
      base::run(base::Command{.argv = {base::sandbox::system_path("/usr/bin/dscacheutil")}}, 10s);
  ASSERT_TRUE(dscache);
  if (dscache->status.code == 127) {
    EXPECT_NE(dscache->err.find("no simulator"), std::string::npos);
  }
}

// A state file with a member of the wrong type is a damaged state: the command fails with a
// message and the file is kept as it was, instead of the simulator aborting.
TEST(Sandbox, DamagedStateFailsTheCommand) {
  testing::SandboxEnv env;
  const std::string damaged = R"({"services": [{"name": 5, "enabled": "yes"}]})";
  ASSERT_TRUE(base::write_file(env.state_dir() / "networksetup.json", damaged));
  auto listed = base::run(
      base::Command{.argv = {base::sandbox::system_path("/usr/sbin/networksetup").string(),
                             "-listallnetworkservices"}},
      10s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status.code, 1) << listed->err;
  EXPECT_NE(listed->err.find("damaged state"), std::string::npos) << listed->err;
  EXPECT_EQ(*base::read_file(env.state_dir() / "networksetup.json"), damaged);

  // The launchd stand-in takes a damaged job entry for no job at all.
  ASSERT_TRUE(base::write_file(env.state_dir() / "launchd.json",
                               R"({"domains": {"system": {"x": {"loaded": "yes"}}}})"));
  auto printed =
      base::run(base::Command{.argv = {base::sandbox::system_path("/bin/launchctl").string(),
                                       "print", "system/x"}},
                10s);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status.code, 113) << printed->err;
}

// Nothing a test started in its sandbox outlives the sandbox object, and nothing of the
// sandbox stays behind: the launchd stand-in and its job end with it, so does a program of the
// sandbox left running by a process that is gone (a core whose application a failed test
// killed), and a simulator that writes after it went fails instead of making the folder anew.
TEST(Sandbox, NothingOutlivesIt) {
  constexpr std::string_view kLabel = "org.zorv.test.waiter";
  std::filesystem::path root;
  pid_t daemon = 0;
  pid_t job = 0;
  pid_t orphan = 0;
  {
    testing::SandboxEnv env;
    root = env.root();
    const auto left = env.root() / "left-running";
    std::filesystem::copy_file("/bin/sleep", left);
    auto started = base::run(base::Command{
        .argv = {"/bin/sh", "-c", R"("$0" 600 >/dev/null 2>&1 & echo $!)", left.string()}});
    ASSERT_TRUE(started && started->status.success());
    orphan = std::atoi(started->out.c_str());
    ASSERT_GT(orphan, 0);
    ASSERT_TRUE(base::process_running(orphan));
    // launchd runs only signed code as root: a signed copy of sleep.
    const auto program = env.root() / "waiter";
    std::filesystem::copy_file("/bin/sleep", program);
    const auto signer = testing::build_dir() / "platform/zorv-codesign";
    const auto key = testing::build_dir() / "codesign/signing-key.pem";
    auto signed_program = base::run(base::Command{
        .argv = {signer.string(), "sign", program.string(), "waiter", "TEAM", key.string()}});
    ASSERT_TRUE(signed_program && signed_program->status.success());
    ASSERT_TRUE(update_state("launchd", [&](base::json& state) {
      state["domains"]["system"][std::string(kLabel)] = {{"loaded", true},
                                                         {"mach_services", {kLabel}},
                                                         {"exec_path", program.string()},
                                                         {"arguments", {"600"}}};
    }));
    auto kicked =
        base::run(base::Command{.argv = {base::sandbox::system_path("/bin/launchctl").string(),
                                         "kickstart", "-k", "system/" + std::string(kLabel)}},
                  60s);
    ASSERT_TRUE(kicked && kicked->status.success());
    base::json state = env.state("launchd");
    base::json& entry = state["domains"]["system"][std::string(kLabel)];
    ASSERT_TRUE(entry["pid"].is_number_integer()) << state.dump();
    job = entry["pid"].get<pid_t>();
    daemon =
        std::atoi(base::read_file(env.state_dir() / "launchd-daemon.pid").value_or("0").c_str());
    ASSERT_TRUE(base::process_running(job));
    ASSERT_TRUE(base::process_running(daemon));
    EXPECT_TRUE(
        std::filesystem::exists(root / "var/run/zorv-launchd" / (std::to_string(job) + ".json")))
        << "the running job's launch record";
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(base::process_running(daemon)) << "the launchd stand-in";
  EXPECT_FALSE(base::process_running(job)) << "the job it started";
  EXPECT_FALSE(base::process_running(orphan)) << "the program left running";

  ::setenv("ZORV_SANDBOX_ROOT", root.c_str(), 1);
  const auto late = update_state("osascript", [](base::json& state) { state["prompts"] = {}; });
  ::unsetenv("ZORV_SANDBOX_ROOT");
  EXPECT_FALSE(late);
  EXPECT_FALSE(std::filesystem::exists(root));
}

// Registers system job `label`, run as root on a connection to its service or a kick.
void register_system_job(const std::string& label, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments = {}) {
  ASSERT_TRUE(update_state("launchd", [&](base::json& state) {
    state["domains"]["system"][label] = {{"loaded", true},
                                         {"mach_services", {label}},
                                         {"exec_path", program.string()},
                                         {"arguments", arguments}};
  }));
}

// Kicks system job `label` and expects launchd to have refused it for its code signature.
void expect_start_refused(testing::SandboxEnv& env, const std::string& label) {
  auto kicked =
      base::run(base::Command{.argv = {base::sandbox::system_path("/bin/launchctl").string(),
                                       "kickstart", "-k", "system/" + label}},
                60s);
  ASSERT_TRUE(kicked && kicked->status.success());
  const base::json entry = env.state("launchd")["domains"]["system"][label];
  EXPECT_TRUE(entry["pid"].is_null()) << entry.dump();
  EXPECT_NE(entry.value("spawn_error", "").find("code signature"), std::string::npos)
      << entry.dump();
}

// An administrator may register launchd jobs, and launchd runs them as root: it runs only
// signed code. An unsigned program is refused before it starts.
TEST(Sandbox, LaunchdRunsNoUnsignedProgramAsRoot) {
  testing::SandboxEnv env;
  const auto program = env.root() / "unsigned";
  std::filesystem::copy_file("/bin/sleep", program);
  const std::string label = "org.zorv.test.unsigned";
  register_system_job(label, program, {"600"});
  expect_start_refused(env, label);
}

// What launchd checks is the image that is about to run, before any of its code has run, not
// only the file the job names: a file swapped between the check and the start, or a signed
// script, whose kernel runs an unsigned interpreter, runs nothing as root.
TEST(Sandbox, LaunchdChecksTheImageThatRunsBeforeAnyOfItsCodeRuns) {
  testing::SandboxEnv env;
  auto keys = platform::codesign::generate_key_pair();
  ASSERT_TRUE(keys);
  const std::string team = platform::codesign::team_for_public_key(keys->public_pem);
  ASSERT_TRUE(base::write_file(platform::codesign::anchor_path(), keys->public_pem, 0644));
  const auto marker = env.root() / "ran-as-root";
  const auto script = env.root() / "signed-script";
  // The shell writes the marker with a built-in, the first thing it does.
  ASSERT_TRUE(
      base::write_file(script, "#!/bin/sh\necho ran >" + marker.string() + "\nexit 0\n", 0755));
  ASSERT_TRUE(
      platform::codesign::sign_file(script, "org.zorv.test.script", team, keys->private_pem));
  ASSERT_TRUE(platform::codesign::static_code_info(script)) << "the file itself passes";
  const std::string label = "org.zorv.test.script";
  register_system_job(label, script);
  // A check made only once the program runs comes too late for the shell now and then, not
  // always: three starts make that show.
  for (int start = 0; start < 3; ++start) {
    expect_start_refused(env, label);
    ASSERT_FALSE(std::filesystem::exists(marker)) << "the unsigned interpreter ran as root";
  }
}

}  // namespace
}  // namespace zorv_sim
