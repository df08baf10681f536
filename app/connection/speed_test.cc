/*
 * Tests the delay functions at two levels: against a running stub core with real loopback
 * listeners, and against a fake controller whose replies are scripted. The scripted fixture
 * records request targets and concurrency, and can hold requests at a gate so that the in-flight
 * limit becomes observable. Retry pauses run on a fake clock, which lets the tests decide when a
 * pause ends. The JSON key order of both records is checked by comparing dumped text.
 */
#include "app/connection/speed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "app/connection/testing/stub_core.h"
#include "base/testing/fake_clock.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::speed {
namespace {

using namespace std::chrono_literals;
using zorv_cli_lib::testing::EchoServer;
using zorv_cli_lib::testing::FakeController;
using zorv_cli_lib::testing::RunningCore;

// Drops the measured value, because a real loopback delay varies from run to run; failures keep
// their exact text.
std::string outcome(const base::Result<std::uint64_t, std::string>& result) {
  return result ? "ok" : result.error();
}

TEST(NodeDelayAndTraffic, JsonKeepsItsKeysInOrder) {
  EXPECT_EQ((NodeDelay{"a", 12, std::nullopt}).to_json().dump(),
            R"({"tag":"a","delay_ms":12,"error":null})");
  EXPECT_EQ((NodeDelay{"b", std::nullopt, "节点还没生效"}).to_json().dump(),
            R"({"tag":"b","delay_ms":null,"error":"节点还没生效"})");
  EXPECT_EQ((Traffic{1, 2, 3, 4}).to_json().dump(),
            R"({"up":1,"down":2,"up_total":3,"down_total":4})");
}

TEST(DelayAgainstStubCore, LoopbackNodesAreReallyConnectedOthersFollowTheKnobs) {
  zorv_sim::testing::SandboxEnv env;
  auto up = std::make_unique<EchoServer>();
  // Nothing listens on this port, so the "down" node has no listener to connect to.
  const std::uint16_t dead_port = static_cast<std::uint16_t>(zorv_sim::testing::unused_port());
  RunningCore core(
      env.stub_core(), env.app_data_dir(),
      base::json::array({testing::loopback_node("up", up->port()),
                         testing::loopback_node("down", dead_port), testing::remote_node("far"),
                         testing::remote_node("farther")}));
  ASSERT_TRUE(core.ok());
  // The remote nodes get fixed outcomes: "far" reports 120 ms and "farther" fails. The loopback
  // nodes are not listed and depend on their listeners.
  env.set_knobs("stub-core", {{"run", {{"delay", {{"far", 120}, {"farther", "fail"}}}}}});
  auto test = [&](const std::string& tag) {
    return delay(core.client(), core.address(), core.secret(), tag);
  };
  EXPECT_TRUE(test("up")) << outcome(test("up"));
  EXPECT_EQ(test("far"), 120u);
  EXPECT_EQ(outcome(test("proxy")), "ok");  // a group is tested through its member
  EXPECT_EQ(
      outcome(test("down")),
      R"(测速失败（HTTP 503 Service Unavailable）：{"message":"An error occurred in the delay test"})");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // core's message open.
  EXPECT_EQ(outcome(test("farther")).rfind("测速失败（HTTP 503 Service Unavailable）：", 0), 0u);
  EXPECT_EQ(outcome(test("no such node")), "节点还没生效");
  EXPECT_EQ(outcome(delay(core.client(), core.address(), "wrong", "up")),
            R"(测速失败（HTTP 401 Unauthorized）：{"message":"Unauthorized"})");

  // Closing the node's listener makes it fail.
  up.reset();
  // The same node passed above, so the changed result comes from the live connection and not from
  // a remembered one.
  EXPECT_NE(outcome(test("up")), "ok");
}

// Each request is recorded and counted, waits at the gate, then takes the next scripted reply.
// Handler threads and the test body share this state under m_mutex.
class ScriptedDelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_client = fetch::client().value();
    m_fake.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(m_mutex);
      m_targets.push_back(req.target);
      ++m_in_flight;
      m_max_in_flight = std::max(m_max_in_flight, m_in_flight);
      m_changed.notify_all();
      // Waiting releases m_mutex, so further requests can enter and be counted while earlier ones
      // are held. With the gate open the wait returns at once.
      m_changed.wait(lock, [&] { return m_open; });
      --m_in_flight;
      // The reply once the script has run out, so tests that do not care about answers need no
      // script.
      std::pair<int, std::string> reply{200, R"({"delay":1})"};
      if (!m_script.empty()) {
        reply = m_script.front();
        m_script.pop_front();
      }
      res.status = reply.first;
      res.set_content(reply.second, "application/json");
    });
    m_fake.start();
  }
  void script(std::vector<std::pair<int, std::string>> replies) {
    // Replaces whatever is left of an earlier script, so one case cannot leak replies into the
    // next.
    std::lock_guard lock(m_mutex);
    m_script.assign(replies.begin(), replies.end());
  }
  base::Result<std::uint64_t, std::string> once() {
    return delay(*m_client, m_fake.address(), "s", "node");
  }

  FakeController m_fake;
  std::optional<fetch::Client> m_client;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::pair<int, std::string>> m_script;
  std::vector<std::string> m_targets;
  int m_in_flight = 0;
  int m_max_in_flight = 0;
  // Open by default; a test that wants requests to pile up closes it before sending any.
  bool m_open = true;
};

TEST_F(ScriptedDelayTest, AnswersBecomeDelaysOrTheirTexts) {
  // The multi-byte characters sit inside the excerpt, which shows that the limit counts code
  // points. 60 ASCII letters, 6 Chinese characters and 54 z make 120. Counted in bytes, the 6
  // characters would take 18 and leave room for only 42 z.
  const std::string long_body =
      std::string(20, 'x') + std::string(40, 'y') + "超长错误正文" + std::string(200, 'z');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // "ok <ms>" or the failure text
  };
  const std::vector<Case> cases = {
      {"zero", 200, R"({"delay":0})", "ok 0"},
      {"large", 200, R"({"delay":18446744073709551615})", "ok 18446744073709551615"},
      {"fraction", 200, R"({"delay":12.5})", "测速响应缺少 delay"},
      {"negative", 200, R"({"delay":-1})", "测速响应缺少 delay"},
      {"string", 200, R"({"delay":"5"})", "测速响应缺少 delay"},
      {"missing", 200, R"({})", "测速响应缺少 delay"},
      {"empty", 200, "", "测速响应不是 JSON"},
      {"not json", 200, "<html>", "测速响应不是 JSON"},
      {"404 whatever the body", 404, R"({"delay":3})", "节点还没生效"},
      {"500 with a long body", 500, long_body,
       "测速失败（HTTP 500 Internal Server Error）：" + long_body.substr(0, 60) + "超长错误正文" +
           std::string(54, 'z')},
      {"504 empty", 504, "", "测速失败（HTTP 504 Gateway Timeout）："},
  };
  for (const auto& c : cases) {
    // One reply per case, since delay sends a single request and does not retry by itself.
    script({{c.status, c.body}});
    auto got = once();
    EXPECT_EQ(got ? "ok " + std::to_string(*got) : got.error(), c.expected) << c.name;
  }
  // The core's own time-out and the test URL go in the query, the URL form-encoded.
  EXPECT_EQ(m_targets.back(),
            "/proxies/node/delay?timeout=3000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");

  // With no listener there is no HTTP status at all, which leads to the request-failed text. Only
  // its prefix is compared because the rest is the client's own message.
  const std::string dead = "127.0.0.1:" + std::to_string(zorv_sim::testing::unused_port());
  auto refused = delay(*m_client, dead, "s", "node");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("控制口请求失败：", 0), 0u) << refused.error();
}

TEST_F(ScriptedDelayTest, RetryOnceAfterAPauseAndKeepTheFirstFailure) {
  base::FakeClock clock;
  auto retry = [&] {
    // The call runs on another thread because its pause blocks until this thread advances the fake
    // clock.
    return std::async(std::launch::async, [&] {
      return delay_with_retry(*m_client, m_fake.address(), "s", "node", clock);
    });
  };

  script({{200, R"({"delay":9})"}});
  // The clock is not advanced here, so an unwanted pause would keep get() from returning.
  EXPECT_EQ(retry().get(), 9u);  // no pause after a success

  script({{404, ""}, {200, R"({"delay":7})"}});
  auto second_wins = retry();
  // Waits until the retry is really sleeping; advancing earlier could move the clock before the
  // pause begins, and the sleeper would then wait for time that never comes.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRetryPause);
  EXPECT_EQ(second_wins.get(), 7u);

  // The two failures have different texts, so the result shows which one was kept: the 404 of the
  // first try, not the 500 of the second.
  script({{404, ""}, {500, "boom"}});
  auto both_fail = retry();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRetryPause);
  EXPECT_EQ(outcome(both_fail.get()), "节点还没生效");

  // A stop during the pause ends it with the first failure.
  script({{404, ""}});
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    return delay_with_retry(*m_client, m_fake.address(), "s", "node", clock, stop.get_token());
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Time stands still in this part, so only the stop request can end the pause.
  stop.request_stop();
  EXPECT_EQ(outcome(stopped.get()), "节点还没生效");
}

TEST_F(ScriptedDelayTest, AtMostFourTestsInFlight) {
  {
    std::lock_guard lock(m_mutex);
    // Closed before any request is sent, so the first ones stay in the handler until the count has
    // been checked.
    m_open = false;
  }
  std::vector<std::string> tags;
  tags.reserve(10);
  for (int i = 0; i < 10; ++i) tags.push_back(fmt::format("n{}", i));
  // Each job blocks in its request while the gate is closed, so reaching four in flight needs four
  // pool threads at the same time.
  base::ThreadPool pool("delay-test", 2, base::ThreadPool::Growth::kOnDemand);
  std::vector<std::size_t> order;
  // delay_each blocks its caller until the end, so it gets its own thread and this one stays free
  // to work the gate.
  auto run = std::async(std::launch::async, [&] {
    delay_each(
        pool, tags,
        [&](const std::string& tag) { return delay(*m_client, m_fake.address(), "s", tag); },
        [&](std::size_t index, const base::Result<std::uint64_t, std::string>& result) {
          EXPECT_TRUE(result) << index;
          // Needs no lock: callbacks run on the thread inside delay_each, and the list is read
          // only after run.get().
          order.push_back(index);
        });
  });
  {
    std::unique_lock lock(m_mutex);
    // No request can leave while the gate is closed, so the count can only climb to four and stay
    // there. The time limit turns a smaller limit into a failure instead of a hang.
    ASSERT_TRUE(m_changed.wait_for(lock, 10s, [&] { return m_in_flight == 4; }));
    m_open = true;
    m_changed.notify_all();
  }
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  run.get();
  // The handler keeps the peak over the whole run, so a fifth simultaneous request after the gate
  // opened would show here too.
  EXPECT_EQ(m_max_in_flight, 4);
  EXPECT_EQ(order.size(), 10u);
  // Ten callbacks and ten distinct indexes together mean that no tag was reported twice or left
  // out.
  std::set<std::size_t> seen(order.begin(), order.end());
  EXPECT_EQ(seen.size(), 10u);
  // The first four of the list started together; the others waited for a free slot.
  std::lock_guard lock(m_mutex);
  ASSERT_EQ(m_targets.size(), 10u);
  // Compared as a set because the four first requests may arrive in any order; only n0 to n3 may
  // be among them.
  std::set<std::string> first(m_targets.begin(), m_targets.begin() + 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(first.count("/proxies/n" + std::to_string(i) +
                          "/delay?timeout=3000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"),
              1u)
        << i;
  }
}

}  // namespace
}  // namespace zorv_cli_lib::speed
