/*
 * Checks the controller client against two kinds of server. StubControllerTest starts a stub core
 * and covers readiness, the secret and a switch that later reads must reflect.
 * ScriptedControllerTest serves bodies chosen by the test, to reach odd answers, and records what
 * the client sent. Path building is tested without a server. In the scripted tests an answer has
 * to be registered before the call that reads it, and the fixture's records are shared with the
 * server's handlers under m_mutex.
 */
#include "app/connection/clash_api.h"

#include <gtest/gtest.h>

#include "app/connection/testing/stub_core.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::connection {
namespace {

using zorv_cli_lib::testing::FakeController;
using zorv_cli_lib::testing::RunningCore;

// Mixes non-ASCII text with characters that have a meaning in URLs, so a path built without full
// escaping would be cut at "#" or "?" or split at "/".
constexpr const char* kOddTag = "香港 01 #a?b%c/d";

// The odd tag sits in the middle, so the test can check the order of "all" as well as the starting
// member, "first".
base::json stub_nodes() {
  return base::json::array(
      {testing::remote_node("first"), testing::remote_node(kOddTag), testing::remote_node("last")});
}

// The member a successful read names; a failure shows as its text.
std::optional<std::string> now_of(
    const base::Result<std::optional<std::string>, std::string>& result) {
  // Turning the failure into a value lets EXPECT_EQ print its text; no expected member begins with
  // "failed: ".
  if (!result) return "failed: " + result.error();
  return *result;
}

class StubControllerTest : public ::testing::Test {
 protected:
  zorv_sim::testing::SandboxEnv m_env;
};

TEST_F(StubControllerTest, ReadinessNeedsTheSecretAndALiveController) {
  RunningCore core(m_env.stub_core(), m_env.app_data_dir(), stub_nodes());
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(clash_version(core.client(), core.address(), core.secret()));
  EXPECT_FALSE(clash_version(core.client(), core.address(), "wrong"));  // 401
  // A port without a listener gives a refused connection, whereas the wrong secret above reaches
  // the controller and is turned away there.
  const std::string dead = "127.0.0.1:" + std::to_string(zorv_sim::testing::unused_port());
  EXPECT_FALSE(clash_version(core.client(), dead, core.secret()));
}

TEST_F(StubControllerTest, SelectorReadSwitchAndReadBack) {
  RunningCore core(m_env.stub_core(), m_env.app_data_dir(), stub_nodes());
  ASSERT_TRUE(core.ok());
  const auto& client = core.client();
  // The starting member has to differ from kOddTag, or the read-back after the switch would pass
  // even if the PUT had done nothing.
  EXPECT_EQ(now_of(clash_get_selector(client, core.address(), core.secret(), "proxy")),
            std::optional<std::string>("first"));
  EXPECT_EQ(clash_selector_all(client, core.address(), core.secret(), "proxy"),
            (std::vector<std::string>{"first", kOddTag, "last"}));

  // A tag with blanks, "#", "?", "%" and "/" travels as one segment and comes back unchanged.
  ASSERT_TRUE(clash_put_selector(client, core.address(), core.secret(), "proxy", kOddTag));
  EXPECT_EQ(now_of(clash_get_selector(client, core.address(), core.secret(), "proxy")),
            std::optional<std::string>(kOddTag));
  // Asking for a node where a group is expected is a success without a member, unlike the unknown
  // name further down, which fails with 404.
  EXPECT_EQ(now_of(clash_get_selector(client, core.address(), core.secret(), kOddTag)),
            std::optional<std::string>());  // a node: no "now"
  EXPECT_EQ(running_selector(client, core.address(), core.secret()),
            std::make_pair(std::string("proxy"), std::optional<std::string>(kOddTag)));

  struct Case {
    const char* name;
    base::Result<void, std::string> got;
    std::string expected;
  };
  const std::string dead = "127.0.0.1:" + std::to_string(zorv_sim::testing::unused_port());
  // The switches run while this list is being built, not in the loop. Both are refused, which the
  // last check of the test relies on.
  const std::vector<Case> cases = {
      {"unknown member", clash_put_selector(client, core.address(), core.secret(), "proxy", "nope"),
       "控制口返回 HTTP 400 Bad Request"},
      {"wrong secret", clash_put_selector(client, core.address(), "wrong", "proxy", "last"),
       "控制口返回 HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // Must be an ASSERT: the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error(), c.expected) << c.name;
  }
  auto unknown = clash_get_selector(client, core.address(), core.secret(), "no such group");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "控制口返回 HTTP 404 Not Found");
  auto unauthorized = clash_get_selector(client, core.address(), "wrong", "proxy");
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), "控制口返回 HTTP 401 Unauthorized");
  auto refused = clash_get_selector(client, dead, core.secret(), "proxy");
  ASSERT_FALSE(refused);
  // The text after the prefix comes from the HTTP client, so just the fixed part is compared.
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(refused.error().rfind("控制口不可达：", 0), 0u) << refused.error();
  auto refused_put = clash_put_selector(client, dead, core.secret(), "proxy", "last");
  ASSERT_FALSE(refused_put);
  EXPECT_EQ(refused_put.error().rfind("控制口不可达：", 0), 0u) << refused_put.error();
  EXPECT_EQ(clash_selector_all(client, dead, core.secret(), "proxy"), std::nullopt);
  EXPECT_EQ(running_selector(client, dead, core.secret()), std::nullopt);
  // The failed switches left the selection alone.
  EXPECT_EQ(now_of(clash_get_selector(client, core.address(), core.secret(), "proxy")),
            std::optional<std::string>(kOddTag));
}

// Unreserved characters stay as they are, and other text is escaped byte by byte in UTF-8: 香 is
// three bytes and becomes %E9%A6%99, so the two characters of 香港 give six escapes.
TEST(ProxiesPath, EveryTagIsOneEncodedSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-Tag_1.~", "/proxies/plain-Tag_1.~"},
      {"a b#?%/c", "/proxies/a%20b%23%3F%25%2Fc"},
      {"香港", "/proxies/%E9%A6%99%E6%B8%AF"},
      {".", "/proxies/%2E"},
      {"..", "/proxies/%2E%2E"},
  };
  for (const auto& [tag, path] : cases) EXPECT_EQ(proxies_path(tag), path) << tag;
}

// Answers the controller's edge cases from a scripted server.
class ScriptedControllerTest : public ::testing::Test {
 protected:
  // Both handlers are installed before start(), so the server does not run without its routes.
  void SetUp() override {
    m_client = fetch::client().value();
    auto& server = m_fake.server();
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      // target keeps the percent escapes as sent, while path, used for the lookup below, is
      // decoded. The PUT test needs the raw form to check the escaping.
      m_targets.push_back(req.target);
      auto it = m_answers.find(req.path);
      if (it == m_answers.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    server.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      m_targets.push_back(req.target);
      m_put_body = req.body;
      m_put_type = req.get_header_value("Content-Type");
      // 204 carries no body, so a PUT that succeeds here shows that the status is enough for the
      // client.
      res.status = 204;
    });
    m_fake.start();
  }
  // Replaces an earlier answer for the same path, which lets a loop serve one body per case. The
  // lock is needed because handlers run on the server's threads.
  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = {status, body};
  }

  FakeController m_fake;
  std::optional<fetch::Client> m_client;
  std::mutex m_mutex;
  std::map<std::string, std::pair<int, std::string>> m_answers;
  std::vector<std::string> m_targets;
  std::string m_put_body;
  std::string m_put_type;
};

TEST_F(ScriptedControllerTest, GroupReadsTolerateOddAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> now;
    std::optional<std::vector<std::string>> all;
  };
  const std::vector<Case> cases = {
      {"now and all", R"({"now":"b","all":["a","b"]})", "b", std::vector<std::string>{"a", "b"}},
      {"no now", R"({"all":["a",3,"b"]})", std::nullopt, std::vector<std::string>{"a", "b"}},
      {"now not a string", R"({"now":7,"all":[]})", std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
      {"only numbers in all", R"({"all":[1,2]})", std::nullopt, std::nullopt},
      {"all not an array", R"({"all":"a"})", std::nullopt, std::nullopt},
  };
  // Each body goes through both readers, since they look at different fields: in "no now" the
  // member is absent while the list still yields a and b.
  for (const auto& c : cases) {
    answer("/proxies/g", 200, c.body);
    auto now = clash_get_selector(*m_client, m_fake.address(), "s", "g");
    // Odd fields still count as a successful read; failure is kept for the body further down that
    // is not JSON.
    ASSERT_TRUE(now) << c.name << ": " << now.error();
    EXPECT_EQ(*now, c.now) << c.name;
    EXPECT_EQ(clash_selector_all(*m_client, m_fake.address(), "s", "g"), c.all) << c.name;
  }
  answer("/proxies/g", 200, "not json");
  auto broken = clash_get_selector(*m_client, m_fake.address(), "s", "g");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("控制口返回的不是 JSON：", 0), 0u) << broken.error();
  EXPECT_EQ(clash_selector_all(*m_client, m_fake.address(), "s", "g"), std::nullopt);
}

TEST_F(ScriptedControllerTest, PutSendsTheMemberAsJson) {
  // The quotes in the member exercise JSON escaping, the blank and slash in the group exercise
  // path escaping, both in one request.
  ASSERT_TRUE(clash_put_selector(*m_client, m_fake.address(), "s", "a b/c", "节点 \"1\""));
  std::lock_guard lock(m_mutex);
  EXPECT_EQ(m_put_body, R"({"name":"节点 \"1\""})");
  EXPECT_EQ(m_put_type, "application/json");
  EXPECT_EQ(m_targets.back(), "/proxies/a%20b%2Fc");
}

TEST_F(ScriptedControllerTest, RunningSelectorPrefersSelectorsInKeyOrder) {
  struct Case {
    const char* name;
    std::string proxies;
    std::optional<std::pair<std::string, std::optional<std::string>>> expected;
  };
  using Pick = std::pair<std::string, std::optional<std::string>>;
  // In the second case b wins although z is written first, because the parsed object is walked in
  // key order; its "now" is the number 5, so the member stays empty.
  const std::vector<Case> cases = {
      {"selector beats an earlier urltest",
       R"({"a":{"type":"URLTest","now":"x"},"m":{"type":"Selector","now":"y"}})", Pick{"m", "y"}},
      {"first selector by key, any case",
       R"({"z":{"type":"selector","now":"1"},"b":{"type":"SELECTOR","now":5}})",
       Pick{"b", std::nullopt}},
      {"urltest when no selector", R"({"n":{"type":"VMess"},"u":{"type":"urltest","now":"n"}})",
       Pick{"u", "n"}},
      {"no group", R"({"n":{"type":"VMess"}})", std::nullopt},
      {"proxies not an object", R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    // For the last case this gives {"proxies":[]}: the outer object is fine and the check on the
    // inner value is the one that stops it.
    answer("/proxies", 200, R"({"proxies":)" + c.proxies + "}");
    EXPECT_EQ(running_selector(*m_client, m_fake.address(), "s"), c.expected) << c.name;
  }
  answer("/proxies", 500, "{}");
  EXPECT_EQ(running_selector(*m_client, m_fake.address(), "s"), std::nullopt);
}

}  // namespace
}  // namespace zorv_cli_lib::connection
