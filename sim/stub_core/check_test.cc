/*
 * Runs the stub core's "check" subcommand as a real child process inside a fresh sandbox and
 * judges it by exit status, signal, stdout and stderr. The tests cover the answers that depend on
 * the configuration, the errors about the path argument, and the knobs that override the answer.
 * Knobs reach the child through the sandbox's knob file, so a test has to write them before it
 * starts the process they are meant for.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "sim/stub_core/knobs.h"
#include "sim/testing/sandbox.h"

namespace zorv_stub_core {
namespace {

using namespace std::chrono_literals;

// Each call overwrites the same config.json, so one sandbox can serve a whole table of cases one
// after another.
base::Output run_check(const zorv_sim::testing::SandboxEnv& env, const std::string& text) {
  auto path = env.root() / "config.json";
  EXPECT_TRUE(base::write_file(path, text));
  auto output = base::run(
      base::Command{.argv = {env.stub_core().string(), "check", "-c", path.string()}}, 20s);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return an Output. The streamed error() is evaluated only when the run failed.
  EXPECT_TRUE(output) << output.error().message;
  return output ? *output : base::Output{};
}

TEST(StubCoreCheck, RefusesWhatARealCorePlainlyRefuses) {
  zorv_sim::testing::SandboxEnv env;
  struct Case {
    const char* name;
    const char* config;
    // Matched as a substring of stderr, so the "FATAL" prefix and the path in the message need not
    // be spelled out.
    const char* complaint;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty object", "{}", nullptr},
      {"plain",
       R"({"inbounds":[{"type":"mixed","tag":"in"}],"outbounds":[{"tag":"a","type":"vless"},
           {"tag":"d","type":"direct"}],"route":{"final":"a","rules":[{"action":"sniff"},
           {"outbound":"d","domain":["x"]}]}})",
       nullptr},
      {"not json", "{", "decode config"},
      {"not an object", "[]", "not a JSON object"},
      {"outbounds not array", R"({"outbounds":{}})", "outbounds: not an array"},
      {"outbound not object", R"({"outbounds":[1]})", "outbounds[0]: not an object"},
      {"outbound without tag", R"({"outbounds":[{"type":"direct"}]})", "missing tag"},
      {"outbound tag not text", R"({"outbounds":[{"type":"direct","tag":1}]})", "missing tag"},
      {"outbound without type", R"({"outbounds":[{"tag":"a"}]})", "missing type"},
      {"duplicate tag", R"({"outbounds":[{"tag":"a","type":"direct"},{"tag":"a","type":"block"}]})",
       "duplicate outbound tag: a"},
      {"inbound without type", R"({"inbounds":[{"tag":"in"}]})", "inbounds[0]: missing type"},
      {"unknown final", R"({"outbounds":[{"tag":"a","type":"direct"}],"route":{"final":"b"}})",
       "default outbound not found: b"},
      {"unknown rule outbound",
       R"({"outbounds":[{"tag":"a","type":"direct"}],"route":{"rules":[{"outbound":"zz"}]}})",
       "outbound not found: zz"},
      {"log text", R"({"log":"x"})", "log: not an object"},
      {"route array", R"({"route":[]})", "route: not an object"},
      {"dns text", R"({"dns":"x"})", "dns: not an object"},
      {"experimental array", R"({"experimental":[]})", "experimental: not an object"},
      {"dns servers object", R"({"dns":{"servers":{}}})", "dns.servers: not an array"},
      {"rule_set object", R"({"route":{"rule_set":{}}})", "route.rule_set: not an array"},
  };
  for (const Case& c : cases) {
    base::Output out = run_check(env, c.config);
    if (c.complaint == nullptr) {
      EXPECT_TRUE(out.status.success()) << c.name << ": " << out.err;
    } else {
      EXPECT_FALSE(out.status.success()) << c.name;
      EXPECT_NE(out.err.find(c.complaint), std::string::npos) << c.name << ": " << out.err;
      // A refusal goes to stderr alone; stdout has to stay empty.
      EXPECT_TRUE(out.out.empty()) << c.name;
    }
  }
}

TEST(StubCoreCheck, MissingFileAndMissingArgumentAreRefused) {
  zorv_sim::testing::SandboxEnv env;
  // nope.json is never written, so the failure comes from reading the file and carries the "read
  // config" context, not "decode config".
  auto missing = base::run(base::Command{.argv = {env.stub_core().string(), "check", "-c",
                                                  (env.root() / "nope.json").string()}},
                           20s);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->status.success());
  EXPECT_NE(missing->err.find("read config"), std::string::npos) << missing->err;

  // main removes the subcommand, which leaves config_path an empty list to search.
  auto no_arg = base::run(base::Command{.argv = {env.stub_core().string(), "check"}}, 20s);
  ASSERT_TRUE(no_arg);
  EXPECT_FALSE(no_arg->status.success());
}

TEST(StubCoreCheck, KnobsSteerTheAnswer) {
  zorv_sim::testing::SandboxEnv env;
  // "{}" would be accepted, so the exit status 1 can only come from the knob: a text without
  // "exit" defaults to 1.
  env.set_knobs(kKnobTool, {{"check", {{"stdout", "only here\n"}}}});
  base::Output out = run_check(env, "{}");
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "only here\n");
  EXPECT_EQ(out.err, "");

  env.set_knobs(kKnobTool, {{"check", {{"stderr", "refused"}, {"exit", 7}}}});
  out = run_check(env, "{}");
  EXPECT_EQ(out.status.code, 7);
  EXPECT_EQ(out.err, "refused");

  // Without a text knob, "exit" alone ends the run silently, before the configuration is looked
  // at.
  env.set_knobs(kKnobTool, {{"check", {{"exit", 3}}}});
  out = run_check(env, "{}");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out + out.err, "");

  // The child dies by the signal, so the result is in status.signal rather than in an exit code.
  env.set_knobs(kKnobTool, {{"check", {{"signal", 9}}}});
  out = run_check(env, "{}");
  EXPECT_EQ(out.status.signal, 9);

  // A knob file for the other subcommand leaves check alone.
  env.set_knobs(kKnobTool, {{"run", {{"exit_at_once", true}}}});
  out = run_check(env, "{}");
  EXPECT_TRUE(out.status.success()) << out.err;
}

TEST(StubCoreCheck, HangKnobIsKilledByATimeOut) {
  zorv_sim::testing::SandboxEnv env;
  env.set_knobs(kKnobTool, {{"check", {{"hang_seconds", 30}}}});
  auto path = env.root() / "config.json";
  ASSERT_TRUE(base::write_file(path, "{}"));
  // The child would sleep 30 s and the limit is 300 ms, so the run has to come back as an error
  // instead of an Output.
  auto out = base::run(
      base::Command{.argv = {env.stub_core().string(), "check", "-c", path.string()}}, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, base::ErrorKind::kTimedOut);
}

}  // namespace
}  // namespace zorv_stub_core
