/*
 * These tests run fetch_profile against a local HTTPS server and compare whole outcomes. The
 * scenario name travels inside the token: link builds the address, the client sends the token as
 * basic authentication, and the server's handler decodes it and passes the name to serve. The
 * handler runs on the server's side while the test waits, so what it records is guarded by a mutex
 * or atomic. The two tests at the end call the parsing and message functions directly and need no
 * server.
 */
#include "app/profiles/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/crypto.h"
#include "base/net/testing/trusting_client.h"
#include "sim/testing/https_server.h"

namespace zorv_cli_lib::fetch {
namespace {

using namespace std::chrono_literals;
using subscription_url::SubscriptionUrl;
using zorv_sim::testing::HttpsServer;
using zorv_sim::testing::SilentServer;

// The token names the scenario the test server plays, so one server serves every case
// under the one profile path.
std::string token_for(std::string_view scenario) {
  // The resize pads with underscores up to the required token length, and would cut a longer name.
  // A scenario name must therefore fit in the space after the prefix.
  std::string token = std::string(subscription_url::kTokenPrefix) + std::string(scenario);
  token.resize(subscription_url::kTokenLength, '_');
  return token;
}

// The inverse of token_for: drops the prefix by length, then the padding, so "ok" followed by
// underscores gives "ok" again. A scenario name may not end in an underscore itself, which is why
// the names use hyphens. The token must be at least as long as the prefix, or substr throws.
std::string scenario_of(std::string_view token) {
  std::string name(token.substr(subscription_url::kTokenPrefix.size()));
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// Sends `total` bytes of `fill` in 16 KiB chunks, counting what it managed to send.
httplib::ContentProviderWithoutLength stream_of(std::size_t total, char fill,
                                                std::atomic<std::size_t>* sent = nullptr) {
  // The library calls this repeatedly, with offset being the bytes already sent. The counter is
  // held by pointer and must outlive the response.
  return [total, fill, sent](size_t offset, httplib::DataSink& sink) {
    if (offset >= total) {
      sink.done();
      return true;
    }
    // The last chunk is shortened to fit: kBodyCap + 1 bytes go out as 32 chunks of 16384 and one
    // of a single byte.
    std::string chunk(std::min<std::size_t>(16384, total - offset), fill);
    // A failed write means the client has gone; returning false ends the stream, and the chunk is
    // not counted.
    if (!sink.write(chunk.data(), chunk.size())) return false;
    if (sent) *sent += chunk.size();
    return true;
  };
}

// Each test gets its own server, client and counters, so nothing recorded by one is seen by
// another.
class FetchProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server.server().Get("/v1/mobile/profile",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::string authorization = req.get_header_value("Authorization");
                            std::string scenario;
                            // A header that is not basic authentication for user "zorv" leaves the
                            // scenario empty, and serve then answers 400.
                            if (authorization.rfind("Basic ", 0) == 0) {
                              auto decoded = base::base64_decode(authorization.substr(6));
                              if (decoded && decoded->rfind("zorv:", 0) == 0)
                                scenario = scenario_of(decoded->substr(5));
                            }
                            {
                              // Held only while the two strings are copied, and released before
                              // the answer is prepared.
                              std::lock_guard lock(m_mutex);
                              m_seen_authorization = authorization;
                              m_seen_target = req.target;
                            }
                            serve(scenario, res);
                          });
    m_server.server().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      // Reached only by a client that follows the redirect of "s302".
      ++m_elsewhere_hits;
      res.set_content("followed", "text/plain");
    });
    // One request per connection: a body without a declared length ("exact-stream") ends
    // only when the server closes, which a kept-alive connection would put off until the
    // server's idle limit.
    m_server.server().set_keep_alive_max_count(1);
    m_server.start();
    // The client is made to trust the test server's own certificate authority; without it the TLS
    // handshake would fail before any scenario is played.
    auto made = client_trusting(m_server.ca_pem());
    // A fatal failure in SetUp keeps the test body from running, so m_client is not used while
    // empty.
    ASSERT_TRUE(made.has_value());
    m_client.emplace(*made);
  }

  void serve(const std::string& scenario, httplib::Response& res) {
    // Scenarios that need just a status and a fixed body. Bodies with a NUL or other raw bytes
    // give their length explicitly. The "s500" text has three blank lines before the one with
    // words, and "s500-cut" puts the first byte of a two-byte character at position 2048, the last
    // one kept.
    static const std::map<std::string, std::pair<int, std::string>> kPlain = {
        {"ok", {200, "outbounds: []\n"}},
        {"empty", {200, ""}},
        {"binary", {200, std::string("\x1f\x8b\x08\x00\xff\xfe", 6)}},
        {"s204", {204, ""}},
        {"s206", {206, ""}},
        {"s401", {401, "token revoked"}},
        {"s403", {403, "banned"}},
        {"s500", {500, "\n\n  \r\n   Internal failure here   \nsecond line"}},
        {"s500-blank", {500, " \n\t\r\n"}},
        {"s500-binary", {500, std::string("\xff\xfe bad", 6)}},
        {"s500-long",
         {500,
          [] {
            std::string line;
            // Each character takes 3 bytes, so the line is 900 bytes and fits the 2048 kept. It is
            // therefore the limit of 200 code points that shortens it.
            for (int i = 0; i < 300; ++i) line += "\xe9\x94\x99";  // 300 CJK characters
            return line + "\nnext";
          }()}},
        {"s500-cut", {500, std::string(2047, 'a') + "\xc3\xa9 more"}},
    };
    if (auto it = kPlain.find(scenario); it != kPlain.end()) {
      res.status = it->second.first;
      if (!it->second.second.empty()) res.set_content(it->second.second, "text/plain");
      return;
    }
    if (scenario == "s302") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      res.set_content("moved to elsewhere\n", "text/plain");
    } else if (scenario == "exact") {
      // set_content declares the length, so this and the next scenario test the check made on the
      // head. The streamed ones after them declare none and test the count made while reading.
      res.set_content(std::string(kBodyCap, 'x'), "text/plain");
    } else if (scenario == "over-declared") {
      res.set_content(std::string(kBodyCap + 1, 'x'), "text/plain");
    } else if (scenario == "exact-stream") {
      res.set_content_provider("text/plain", stream_of(kBodyCap, 'x'));
    } else if (scenario == "over-stream") {
      res.set_chunked_content_provider("text/plain", stream_of(kBodyCap + 1, 'x'));
    } else if (scenario == "endless") {
      // 256 MiB, far past the cap, with the bytes written counted so the test can see how early
      // the client stopped.
      res.set_chunked_content_provider("text/plain", stream_of(256 << 20, 'x', &m_endless_sent));
    } else if (scenario.rfind("s429", 0) == 0) {
      res.status = 429;
      static const std::map<std::string, std::string> kRetryAfter = {
          {"s429-120", "120"},
          {"s429-plus", "  +30  "},
          {"s429-negative", "-5"},
          {"s429-fraction", "1.5"},
          {"s429-date", "Wed, 21 Oct 2015 07:28:00 GMT"}};
      // A scenario not in the map, such as "s429-none", sends no Retry-After at all.
      if (auto it = kRetryAfter.find(scenario); it != kRetryAfter.end()) {
        res.set_header("Retry-After", it->second);
      }
      res.set_content("slow down", "text/plain");
    } else {
      // A misspelt scenario shows up as HTTP 400 with its name in the excerpt.
      res.status = 400;
      res.set_content("unknown scenario " + scenario, "text/plain");
    }
  }

  // Port 0 means the fixture's own server; other ports lead to servers that fail on purpose.
  SubscriptionUrl link(std::string_view scenario, int port = 0) {
    auto parsed = SubscriptionUrl::parse(
        "https://zorv:" + token_for(scenario) +
        "@127.0.0.1:" + std::to_string(port ? port : m_server.port()) + "/v1/mobile/profile");
    // Not a fatal assertion, since those can only be used in functions that return void.
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
  }

  FetchOutcome fetch(std::string_view scenario) { return fetch_profile(*m_client, link(scenario)); }

  HttpsServer m_server;
  std::optional<Client> m_client;
  // Guards the two strings below, which the handler writes and a test reads.
  std::mutex m_mutex;
  std::string m_seen_authorization;
  std::string m_seen_target;
  std::atomic<int> m_elsewhere_hits{0};
  std::atomic<std::size_t> m_endless_sent{0};
};

TEST_F(FetchProfile, SendsBasicAuthToTheProfilePath) {
  // The body need not be JSON: the download checks size and encoding, not content.
  EXPECT_EQ(fetch("ok"), FetchOutcome(Ok{"outbounds: []\n"}));
  std::lock_guard lock(m_mutex);
  EXPECT_EQ(m_seen_authorization, "Basic " + base::base64_encode("zorv:" + token_for("ok")));
  EXPECT_EQ(m_seen_target, "/v1/mobile/profile");
}

// Runs all cases against the one server. The limits are tested from both sides, with exactly
// kBodyCap bytes accepted, declared or streamed, and one byte more refused with the message of the
// check that caught it.
TEST_F(FetchProfile, OutcomesByStatusAndBody) {
  const std::string too_large_stream = "配置过大（超过 524288 字节上限）";
  struct Case {
    const char* scenario;
    FetchOutcome expected;
  };
  for (const Case& c : {
           // An empty 200 answer is a success with empty text, while 204 and 206 count as failures
           // like other statuses.
           Case{"empty", Ok{""}},
           Case{"exact", Ok{std::string(kBodyCap, 'x')}},
           Case{"exact-stream", Ok{std::string(kBodyCap, 'x')}},
           Case{"over-declared", Failed{"配置过大（524289 字节，上限 524288）"}},
           Case{"over-stream", Failed{too_large_stream}},
           Case{"binary", Failed{"服务器返回的内容不是 UTF-8 文本"}},
           Case{"s204", Failed{"同步失败（HTTP 204）"}},
           Case{"s206", Failed{"同步失败（HTTP 206）"}},
           Case{"s302", Failed{"同步失败（HTTP 302）：moved to elsewhere"}},
           Case{"s401", Unauthorized{}},
           Case{"s403", Forbidden{}},
           Case{"s429-120", RateLimited{120}},
           Case{"s429-plus", RateLimited{30}},
           Case{"s429-negative", RateLimited{}},
           Case{"s429-fraction", RateLimited{}},
           Case{"s429-date", RateLimited{}},
           Case{"s429-none", RateLimited{}},
           Case{"s500", Failed{"同步失败（HTTP 500）：Internal failure here"}},
           Case{"s500-blank", Failed{"同步失败（HTTP 500）"}},
           Case{"s500-binary", Failed{"同步失败（HTTP 500）"}},
           Case{"s500-long", Failed{"同步失败（HTTP 500）：" +
                                    [] {
                                      std::string line;
                                      for (int i = 0; i < 200; ++i) line += "\xe9\x94\x99";
                                      return line;
                                    }()}},
           // The 2048-byte cut falls inside a character: no excerpt.
           Case{"s500-cut", Failed{"同步失败（HTTP 500）"}},
       }) {
    FetchOutcome outcome = fetch(c.scenario);
    // Prints the alternative's index, and the message of a Failed, since the outcome type has no
    // printer of its own here.
    EXPECT_EQ(outcome, c.expected)
        << c.scenario << " gave index " << outcome.index()
        << (std::holds_alternative<Failed>(outcome) ? ": " + std::get<Failed>(outcome).message
                                                    : "");
  }
  // The 302 must be reported as a failure with its own body as excerpt, and its target left alone.
  EXPECT_EQ(m_elsewhere_hits.load(), 0) << "the redirect was followed";
}

TEST_F(FetchProfile, StopsReadingAnEndlessBodyAtTheCap) {
  // The answer is chunked and declares no length, so the message is the one for a streamed body,
  // without a byte count.
  EXPECT_EQ(fetch("endless"), FetchOutcome(Failed{"配置过大（超过 524288 字节上限）"}));
  // The server could send far more; it was cut off soon after the cap.
  EXPECT_LT(m_endless_sent.load(), std::size_t{16} << 20);
}

TEST_F(FetchProfile, TransportFailures) {
  // No one listens on this port, so the failure comes while connecting.
  int closed_port = zorv_sim::testing::unused_port();
  EXPECT_EQ(fetch_profile(*m_client, link("ok", closed_port)),
            FetchOutcome(Failed{"连不上服务器"}));

  // The server gives no answer, so the time-out ends the exchange, and the message must differ
  // from that of the closed port.
  SilentServer silent;
  // The download's own time-out is 20 s; a short one stands in for it here.
  EXPECT_EQ(fetch_profile(*m_client, link("ok", silent.port()), {}, 300ms),
            FetchOutcome(Failed{"同步超时"}));

  // The stop is requested before the call, and the time-out stays at its 20 s default. A stop that
  // went unnoticed would show as the time-out message instead.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(fetch_profile(*m_client, link("ok", silent.port()), stop.get_token()),
            FetchOutcome(Failed{"网络请求失败"}));
}

TEST(RetryAfter, ReadsOnlyPlainNumbers) {
  struct Case {
    // An absent header and an empty value are different inputs, though both give nothing.
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> seconds;
  };
  // The largest 64-bit value, 18446744073709551615, is read and the next number is refused instead
  // of wrapping. Blanks and one plus sign may surround the digits, but "1 2" stops at the inner
  // blank. The last two rows hold bytes above 126, which the character check refuses before any
  // digit is read.
  for (const Case& c : {
           Case{"120", 120},
           Case{" +30 ", 30},
           Case{"\t7\t", 7},
           Case{"0", 0},
           Case{"18446744073709551615", 18446744073709551615ULL},
           Case{"18446744073709551616", std::nullopt},
           Case{std::nullopt, std::nullopt},
           Case{"", std::nullopt},
           Case{"+", std::nullopt},
           Case{"-5", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"1 2", std::nullopt},
           Case{"++1", std::nullopt},
           Case{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
           Case{"12\x7f", std::nullopt},
           Case{"\xef\xbc\x91", std::nullopt},
       }) {
    EXPECT_EQ(parse_retry_after(c.value), c.seconds) << (c.value ? *c.value : "(absent)");
  }
}

TEST(NetworkMessage, ByKind) {
  // The second field, "x", must not appear in the message: only the kind decides.
  EXPECT_EQ(network_message({ErrorKind::kTimeout, "x"}), "同步超时");
  EXPECT_EQ(network_message({ErrorKind::kConnect, "x"}), "连不上服务器");
  EXPECT_EQ(network_message({ErrorKind::kOther, "x"}), "网络请求失败");
}

}  // namespace
}  // namespace zorv_cli_lib::fetch
