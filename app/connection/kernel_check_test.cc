/*
 * Runs the checker against a stub core in a sandbox, so real child processes, exit codes, signals
 * and timeouts are exercised. Knobs script what the stub prints and how it ends, while other tests
 * place plain files to steer the search for a core. Since the search reads a process-wide
 * environment variable, the fixture clears it around each test.
 */
#include "app/connection/kernel_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"
#include "base/process.h"
#include "sim/stub_core/knobs.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::kernel_check {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = CheckOutcome::Kind;

// Each test gets its own sandbox and a small configuration that the stub accepts unless knobs say
// otherwise.
class KernelCheckTest : public ::testing::Test {
 protected:
  // Clearing the variable here as well as in TearDown keeps a value from the developer's shell out
  // of the first test.
  void SetUp() override {
    ::unsetenv(std::string(kCoreVariable).c_str());
    m_config = m_env.root() / "check-me.json";
    ASSERT_TRUE(base::write_file(m_config, R"({"outbounds":[{"tag":"a","type":"vless"}]})"));
  }
  void TearDown() override { ::unsetenv(std::string(kCoreVariable).c_str()); }

  void set_check_knobs(const base::json& knobs) {
    m_env.set_knobs(zorv_stub_core::kKnobTool, {{"check", knobs}});
  }
  // Passes the stub as the preferred core, so the variable and the data folder play no part in
  // tests that use this helper.
  CheckOutcome run_check(std::chrono::milliseconds timeout = kCheckTimeout) {
    return check(m_env.stub_core(), m_env.app_data_dir(), m_config, timeout);
  }

  zorv_sim::testing::SandboxEnv m_env;
  fs::path m_config;
};

TEST_F(KernelCheckTest, FindBinaryTriesPreferredThenVariableThenDataFolder) {
  const fs::path data = m_env.app_data_dir();
  const fs::path missing = m_env.root() / "missing-core";
  const fs::path named = m_env.root() / "named-core";
  ASSERT_TRUE(base::write_file(named, "x", 0755));
  const fs::path in_data = data / "bin" / "sing-box";

  EXPECT_EQ(find_binary(m_env.stub_core(), data), m_env.stub_core());
  // The named core already exists but nothing points to it yet, and the data folder has no core,
  // so nothing is found.
  EXPECT_EQ(find_binary(missing, data), std::nullopt);

  fs::create_directories(in_data.parent_path());
  ASSERT_TRUE(base::write_file(in_data, "x", 0755));
  EXPECT_EQ(find_binary(missing, data), in_data);

  ::setenv(std::string(kCoreVariable).c_str(), named.c_str(), 1);
  // Both the variable and the data folder now offer a core, which shows that the variable comes
  // first; the next line shows that the preferred path beats both.
  EXPECT_EQ(find_binary(missing, data), named);
  EXPECT_EQ(find_binary(m_env.stub_core(), data), m_env.stub_core());

  // A folder or a missing file in the variable falls through to the data folder.
  ::setenv(std::string(kCoreVariable).c_str(), m_env.root().c_str(), 1);
  EXPECT_EQ(find_binary(missing, data), in_data);
  ::setenv(std::string(kCoreVariable).c_str(), missing.c_str(), 1);
  EXPECT_EQ(find_binary(missing, data), in_data);

  // A link to a regular file counts; a folder at the preferred path does not.
  const fs::path link = m_env.root() / "core-link";
  fs::create_symlink(named, link);
  // The link's own path comes back, not the target it leads to.
  EXPECT_EQ(find_binary(link, data), link);
  EXPECT_EQ(find_binary(m_env.root(), data), in_data);
}

TEST_F(KernelCheckTest, NoCoreAnywhereIsUnavailable) {
  // Both fallbacks are absent here: the fixture cleared the variable and no core was written to
  // the data folder.
  auto outcome =
      check(m_env.root() / "missing-core", m_env.app_data_dir(), m_config, kCheckTimeout);
  EXPECT_EQ(outcome, CheckOutcome::unavailable());
}

TEST_F(KernelCheckTest, TheVariableNamesTheCoreWhenTheShippedOneIsMissing) {
  ::setenv(std::string(kCoreVariable).c_str(), m_env.stub_core().c_str(), 1);
  // The only usable core is the one in the variable, so a pass proves that the file found there is
  // the one that was run.
  auto outcome =
      check(m_env.root() / "missing-core", m_env.app_data_dir(), m_config, kCheckTimeout);
  EXPECT_EQ(outcome, CheckOutcome::passed());
}

TEST_F(KernelCheckTest, TheCoresAnswerBecomesTheOutcome) {
  struct Case {
    const char* name;
    base::json knobs;
    CheckOutcome expected;
  };
  // The cases follow the order in which a text is chosen: standard error, then standard output,
  // then the exit description. The warnings case exits with 0 while still writing to standard
  // error, so the status must decide. The white-space case uses an ideographic space and a
  // no-break space, which an ASCII-only trim would leave in place.
  const Case cases[] = {
      {"accepted", base::json::object(), CheckOutcome::passed()},
      {"success with warnings",
       {{"stderr", "WARN deprecated field\n"}, {"exit", 0}},
       CheckOutcome::passed()},
      {"stderr trimmed",
       {{"stderr", " \n\tFATAL bad route \r\n"}, {"stdout", "ignored"}},
       CheckOutcome::failed("FATAL bad route")},
      {"stdout when stderr is blank",
       {{"stderr", " \n "}, {"stdout", "\n only here  \n"}},
       CheckOutcome::failed("only here")},
      {"unicode white space trimmed",
       {{"stderr", "\u3000坏了\u00a0"}},
       CheckOutcome::failed("坏了")},
      {"silent exit", {{"exit", 3}}, CheckOutcome::failed("内核退出码 exit status: 3")},
      {"killed by a signal",
       {{"signal", 9}},
       CheckOutcome::failed("内核退出码 signal: 9 (SIGKILL)")},
  };
  for (const Case& c : cases) {
    set_check_knobs(c.knobs);
    // Compares the kind and the text together, so a pass that carried a leftover text would fail
    // too.
    EXPECT_EQ(run_check(), c.expected) << c.name;
  }
}

TEST_F(KernelCheckTest, ARealRefusalComesFromTheCoresOwnCheck) {
  // Two outbounds share the tag "a". No knobs are set, so the refusal comes from the stub reading
  // the file, which also shows that the configuration path reaches it.
  ASSERT_TRUE(base::write_file(
      m_config, R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"a","type":"direct"}]})"));
  CheckOutcome outcome = run_check();
  EXPECT_EQ(outcome.kind, Kind::kFailed);
  EXPECT_NE(outcome.text.find("duplicate outbound tag: a"), std::string::npos) << outcome.text;
}

TEST_F(KernelCheckTest, LongTextsAreCutTo400CharactersWithoutSplittingOne) {
  std::string text;
  // The character takes three bytes in UTF-8, so the 3000-byte text must come back as its first
  // 1200 bytes. A cut at 400 bytes would keep 133 characters and split the next one.
  for (int i = 0; i < 1000; ++i) text += "错";
  set_check_knobs({{"stderr", text}});
  CheckOutcome outcome = run_check();
  ASSERT_EQ(outcome.kind, Kind::kFailed);
  EXPECT_EQ(outcome.text, text.substr(0, 400 * 3));

  // For ASCII text characters and bytes coincide, so the same limit gives 400 bytes.
  set_check_knobs({{"stderr", std::string(1000, 'x')}});
  EXPECT_EQ(run_check().text, std::string(400, 'x'));
}

TEST_F(KernelCheckTest, AHangingCoreIsKilledAtTheTimeOut) {
  const fs::path pid_file = m_env.root() / "check.pid";
  // The stub would hang for 60 s, far beyond the limit, so only the timeout can end this run. It
  // writes its process id to the file so that the test can look for it afterwards.
  set_check_knobs({{"hang_seconds", 60}, {"pid_file", pid_file.string()}});
  // The limit is 10 s in the application; a shorter one keeps the test quick.
  CheckOutcome outcome = run_check(1500ms);
  EXPECT_EQ(outcome, CheckOutcome::failed(std::string(kTimeoutText)));
  auto pid_text = base::read_file(pid_file);
  // Checked before the process lookup, because a core that never started would also leave no
  // process behind.
  ASSERT_TRUE(pid_text) << "the core never started";
  EXPECT_FALSE(base::process_exists(std::stoi(*pid_text))) << "the hung core is still there";
}

TEST_F(KernelCheckTest, ACoreThatCannotStartIsFailedWithTheSystemsText) {
  const fs::path not_executable = m_env.root() / "not-executable";
  // Mode 0644 makes a regular file that the search accepts but the system refuses to execute, so
  // the failure arises at the start of the child.
  ASSERT_TRUE(base::write_file(not_executable, "plain text", 0644));
  CheckOutcome outcome = check(not_executable, m_env.app_data_dir(), m_config, kCheckTimeout);
  EXPECT_EQ(outcome.kind, Kind::kFailed);
  // Only the fixed beginning is compared, since the rest is the system's own error text.
  EXPECT_TRUE(outcome.text.starts_with("无法运行内核：")) << outcome.text;
}

TEST_F(KernelCheckTest, CheckAsyncRunsOnTheBlockingPool) {
  base::Runtime runtime;
  // Leaves out the time limit, which check_async does not take. The runtime is declared first, so
  // it outlives the future.
  auto future = check_async(runtime, m_env.stub_core(), m_env.app_data_dir(), m_config);
  EXPECT_EQ(future.get(), CheckOutcome::passed());
}

TEST(KernelCheckText, ExitStatusWording) {
  EXPECT_EQ(describe_exit(3, std::nullopt), "exit status: 3");
  // Signal 15 covers a name other than the SIGKILL seen in the table of cases above.
  EXPECT_EQ(describe_exit(std::nullopt, 15), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace zorv_cli_lib::kernel_check
