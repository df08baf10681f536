/*
 * Checks the port, random and configuration helpers as plain functions, then starts real processes
 * of the stub core inside a sandbox. The fixture supplies a folder, a client and a profile with
 * one answering node, and its start() passes them to ProbeKernel::start(). The process tests then
 * look at process ids and staged files to see that nothing is left behind. In the timeout case
 * start() runs on a second thread while the test moves a fake clock one poll at a time.
 */
#include "app/connection/probe_kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/connection/speed.h"
#include "app/connection/testing/stub_core.h"
#include "base/fs.h"
#include "base/testing/fake_clock.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::probe_kernel {
namespace {

using namespace std::chrono_literals;
using zorv_cli_lib::testing::eventually;
namespace fs = std::filesystem;

// An empty string passes too, so callers check the length separately.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ProbePorts, FreePortsAndTheirFallback) {
  const std::uint16_t port = free_port();
  EXPECT_NE(port, 0);
  // The system may hand out a different port on each call, so the exclusion is tried repeatedly.
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t other = free_port_except(port);
    EXPECT_NE(other, port);
    EXPECT_NE(other, 0);
  }
  // The call count is part of the expectation: it shows that the search stops at the first usable
  // port and gives up after ten tries.
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<std::uint16_t> handed_out;  // repeated last value when exhausted
    std::uint16_t expected;
    int calls;
  };
  // In the second row 5000, 0 and 5000 are refused and the fourth call gives 7000. The last three
  // rows use up all ten tries and end in the fallback, where 65535 + 1 wraps to 0.
  const std::vector<Case> cases = {
      {"first differs", 5000, {6000}, 6000, 1},
      {"skips the same port and 0", 5000, {5000, 0, 5000, 7000}, 7000, 4},
      {"only ever the same port", 5000, {5000}, 5001, 10},
      {"only ever 0", 5000, {0}, 5001, 10},
      {"wraps in 16 bits", 65535, {65535}, 0, 10},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto got = free_port_except(c.port, [&] {
      // The index is clamped to the last entry, so a list with one port can serve all ten calls.
      const auto index = std::min<std::size_t>(calls++, c.handed_out.size() - 1);
      return c.handed_out[index];
    });
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(ProbeRandom, HexAndSecretShapes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string hex = random_hex();
    const std::string secret = random_secret();
    EXPECT_EQ(hex.size(), 16u);
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_TRUE(is_lower_hex(hex)) << hex;
    EXPECT_TRUE(is_lower_hex(secret)) << secret;
    seen.insert(secret);
  }
  // Each secret comes from 16 random bytes, so a repeat within 50 draws would point to a generator
  // that does not advance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ProbeConfig, BuildsTheMinimalConfiguration) {
  // The profile holds something to discard in each section: the DNS strategy, a tun inbound, the
  // cache file, the log level, and the route's rules and final tag.
  const base::json profile = base::json::parse(R"({
    "dns": {"servers": [{"tag": "d"}], "final": "d", "strategy": "ipv4_only"},
    "inbounds": [{"type": "tun", "tag": "tun-in"}],
    "experimental": {"cache_file": {"enabled": true}},
    "log": {"level": "debug"},
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "vmess", "server": "a"},
      {"type": "vmess", "tag": "n1", "server": "b"},
      {"type": "selector", "tag": "proxy", "outbounds": ["n1"]}
    ],
    "route": {"rules": [{"outbound": "direct"}], "final": "proxy",
              "default_domain_resolver": {"server": "d"}}
  })");
  // The direct outbound and the untagged one are skipped, so "n1" becomes the final tag although
  // the profile's route names "proxy".
  auto config = probe_config(profile, 1111, 2222, "abc");
  ASSERT_TRUE(config) << config.error();
  // Comparing the whole text also catches keys that should have been dropped. The object keys are
  // in alphabetical order, the arrays in the profile's order.
  const std::string expected = R"({
  "dns": {
    "final": "d",
    "servers": [
      {
        "tag": "d"
      }
    ]
  },
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:2222",
      "secret": "abc"
    }
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1111,
      "tag": "probe-in",
      "type": "mixed"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    },
    {
      "server": "a",
      "type": "vmess"
    },
    {
      "server": "b",
      "tag": "n1",
      "type": "vmess"
    },
    {
      "outbounds": [
        "n1"
      ],
      "tag": "proxy",
      "type": "selector"
    }
  ],
  "route": {
    "default_domain_resolver": {
      "server": "d"
    },
    "final": "n1"
  }
})";
  EXPECT_EQ(base::dump_pretty(*config).value(), expected);
}

TEST(ProbeConfig, FinalTagDnsAndErrors) {
  struct Case {
    const char* name;
    const char* profile;
    std::string expected;  // the final tag, or the error text
    bool has_dns;
  };
  // A row with only direct outbounds falls back to the first, "d1", while a numeric type counts as
  // not direct and wins over an earlier direct entry. The DNS rows show that the presence of
  // "servers" decides, not its content: an empty array keeps the section.
  const std::vector<Case> cases = {
      {"all direct: the first",
       R"({"outbounds":[{"type":"direct","tag":"d1"},{"type":"direct","tag":"d2"}]})", "d1", false},
      {"non-string type is not direct",
       R"({"outbounds":[{"type":"direct","tag":"d"},{"type":7,"tag":"x"}]})", "x", false},
      {"dns without servers or final",
       R"({"dns":{"strategy":"x"},"outbounds":[{"type":"vmess","tag":"n"}]})", "n", false},
      {"dns not an object", R"({"dns":[1],"outbounds":[{"type":"vmess","tag":"n"}]})", "n", false},
      {"dns with servers only",
       R"({"dns":{"servers":[]},"outbounds":[{"type":"vmess","tag":"n"}]})", "n", true},
      {"no outbounds", R"({})", "配置里没有 outbounds", false},
      {"empty outbounds", R"({"outbounds":[]})", "配置里没有 outbounds", false},
      {"outbounds not an array", R"({"outbounds":{}})", "配置里没有 outbounds", false},
      {"not an object", R"([1])", "配置里没有 outbounds", false},
      {"numeric tag", R"({"outbounds":[{"type":"direct","tag":5}]})", "outbounds 里没有可用的 tag",
       false},
      {"first is not an object", R"({"outbounds":["x"]})", "outbounds 里没有可用的 tag", false},
  };
  for (const auto& c : cases) {
    auto config = probe_config(base::json::parse(c.profile), 1, 2, "s");
    // Both outcomes are compared with the same field, so a row that should yield a tag but fails
    // is caught by the differing error text. The DNS flag is not looked at for errors.
    if (!config) {
      EXPECT_EQ(config.error(), c.expected) << c.name;
      continue;
    }
    EXPECT_EQ((*config)["route"]["final"], c.expected) << c.name;
    EXPECT_EQ(config->contains("dns"), c.has_dns) << c.name;
    // None of these profiles sets a resolver, so the key must be absent and not null.
    EXPECT_FALSE((*config)["route"].contains("default_domain_resolver")) << c.name;
  }
}

// A fake clock that also counts how often it was slept on.
class CountingClock final : public base::Clock {
 public:
  SteadyTime now() override { return fake.now(); }
  WallTime wall_now() override { return fake.wall_now(); }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    // Counted before the fake sleep begins, so a higher count alone does not prove that the caller
    // is asleep yet; the timeout test also looks at sleepers().
    ++sleeps;
    return fake.sleep_for(duration, std::move(stop));
  }
  base::FakeClock fake;
  // Atomic because the thread running start() writes it while the test thread reads it.
  std::atomic<int> sleeps{0};
};

class ProbeKernelTest : public ::testing::Test {
 protected:
  fs::path staging() const { return m_env.app_data_dir() / "staging"; }
  std::size_t staged_files() const {
    // The error code turns a missing folder into an end iterator, so the count is 0 before the
    // first probe creates the folder.
    std::error_code ignored;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(staging(), ignored); it != fs::directory_iterator();
         ++it) {
      ++count;
    }
    return count;
  }
  // An empty core path selects the sandbox's stub core.
  base::Result<ProbeKernel, std::string> start(
      const std::shared_ptr<base::Clock>& clock = base::real_clock(), const fs::path& core = {}) {
    return ProbeKernel::start(m_env.app_data_dir(), core.empty() ? m_env.stub_core() : core,
                              m_client, m_profile, clock);
  }

  zorv_sim::testing::SandboxEnv m_env;
  testing::EchoServer m_node;
  fetch::Client m_client = fetch::client().value();
  // Has to stay below m_node, because members are initialised in order of declaration and this
  // initialiser reads the node's port.
  base::json m_profile =
      base::json{{"outbounds", base::json::array({{{"type", "direct"}, {"tag", "direct"}},
                                                  testing::loopback_node("up", m_node.port())})}};
};

TEST_F(ProbeKernelTest, StartsAnswersDelaysAndCleansUpWhenDropped) {
  // Kept outside the inner scope so that the process and the file can still be looked up after the
  // probe is destroyed.
  pid_t pid = 0;
  fs::path file;
  {
    auto probe = start();
    ASSERT_TRUE(probe) << probe.error();
    pid = probe->pid();
    file = probe->config_path();
    EXPECT_EQ(file.parent_path(), staging());
    const std::string name = file.filename().string();
    // "probe-.json" has 11 characters and the random part 16, so the name is 27 long.
    EXPECT_EQ(name.size(), std::string("probe-.json").size() + 16) << name;
    EXPECT_EQ(name.rfind("probe-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(staging().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Reads the file back to show that the address and secret given to callers are the ones the
    // core was configured with.
    const auto written = base::parse_json(base::read_file(file).value()).value();
    EXPECT_EQ(written["experimental"]["clash_api"]["secret"], probe->secret());
    EXPECT_EQ(written["experimental"]["clash_api"]["external_controller"], probe->address());
    EXPECT_EQ(written["route"]["final"], "up");

    // Measures a delay through the running core, which shows that its controller accepts the
    // secret and knows the node's tag.
    auto delay = speed::delay(m_client, probe->address(), probe->secret(), "up");
    EXPECT_TRUE(delay) << delay.error();
    EXPECT_TRUE(base::process_exists(pid));
  }
  // No waiting is needed: the destructor kills and reaps the process before the scope ends.
  EXPECT_FALSE(base::process_exists(pid));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(staging()));  // the folder stays
}

TEST_F(ProbeKernelTest, EveryFailureLeavesNoProcessAndNoFile) {
  // Bad configuration: nothing is written.
  m_profile = base::json{{"outbounds", base::json::array()}};
  auto bad = start();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "配置里没有 outbounds");
  EXPECT_EQ(staged_files(), 0u);
  // A usable profile again, so that the following cases get past the configuration step.
  m_profile = base::json{{"outbounds", base::json::array({testing::remote_node("n")})}};

  // The core cannot be started.
  const fs::path missing = m_env.root() / "no-core";
  auto spawn = start(base::real_clock(), missing);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(),
            "启动测速内核失败（" + missing.string() + "）：No such file or directory");
  // The configuration was already written when the spawn failed, so a count of 0 shows that the
  // abandoned probe deleted it.
  EXPECT_EQ(staged_files(), 0u);

  // The core exits at once.
  m_env.set_knobs("stub-core", {{"run", {{"exit", 1}}}});
  auto exited = start();
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "测速内核启动后立刻退出了");
  EXPECT_EQ(staged_files(), 0u);

  // The core never answers: given up after 8 s of its clock, and killed.
  m_env.set_knobs("stub-core", {{"run", {{"never_ready", true}}}});
  auto clock = std::make_shared<CountingClock>();
  // start() blocks in the fake clock's sleep, and only this thread advances that clock, so the
  // call has to run on another one.
  auto waiting = std::async(std::launch::async, [&] { return start(clock); });
  // The clock cannot have moved yet, whichever thread gets here first, because it is advanced only
  // in the loop below.
  const auto began = clock->now();
  auto ready = [&] { return waiting.wait_for(0s) == std::future_status::ready; };
  int seen = 0;
  while (!ready()) {
    // One second beyond the 8 s deadline; it bounds the loop should start() keep polling.
    ASSERT_LT(clock->now() - began, 9s) << "the readiness wait did not end";
    // One poll at a time: the clock moves only once the waiter sleeps again.
    ASSERT_TRUE(eventually(
        [&] { return ready() || (clock->sleeps > seen && clock->fake.sleepers() == 1); }));
    // The wait above also ends when start() has returned, and then there is no sleeper to wake.
    if (ready()) break;
    // Remembers this sleep, so the next round waits for a new one and does not advance twice for
    // the same poll.
    seen = clock->sleeps;
    clock->fake.advance(kReadyPoll);
  }
  auto never = waiting.get();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "测速内核 8 秒内没有就绪");
  // The deadline is reached after 40 advances of 200 ms; an earlier return would mean that start()
  // gave up too soon.
  EXPECT_GE(clock->now() - began, 8s);
  EXPECT_EQ(staged_files(), 0u);
}

}  // namespace
}  // namespace zorv_cli_lib::probe_kernel
