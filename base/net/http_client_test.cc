/*
 * Checks the HTTP client end to end against loopback HTTPS servers, and its buffer and text
 * helpers in memory. A typical test registers its routes, starts the server, builds a client that
 * trusts that server's certificate authority, then compares what `send` returns with what the
 * handlers saw or produced. Failures are told apart in two places: an error result means no answer
 * arrived, while `body_error` on a valid answer means the body was cut short. Handlers run on
 * server threads, so what they share with a test is atomic or passes through promises.
 */
#include "base/net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <string>

#include "base/net/testing/trusting_client.h"
#include "sim/testing/https_server.h"

namespace zorv_cli_lib::fetch {
namespace {

using namespace std::chrono_literals;
using zorv_sim::testing::HttpsServer;
using zorv_sim::testing::SilentServer;

// The check is an EXPECT because gtest's ASSERT macros return without a value, which does not
// compile in a function returning a `Client`.
Client trusting(const HttpsServer& server) {
  auto made = client_trusting(server.ca_pem());
  EXPECT_TRUE(made.has_value());
  return *made;
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  // Bounds the whole exchange, so a server that never answers fails the test instead of hanging
  // it. Tests about time-outs or cancelling override it.
  request.timeout = 10s;
  return request;
}

TEST(HttpClient, SendsAuthHeadersAndBodyAsGiven) {
  HttpsServer server;
  // Joins three request fields with "|", so one string comparison covers them all. A field that
  // was not sent leaves an empty part, which is why the second expected body ends in "|".
  server.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" +
                        req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Extra"),
                    "text/plain");
  });
  server.server().Put("/put", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body,
                    "text/plain");
  });
  server.start();
  Client client = trusting(server);

  Request bearer = get(server.url("/echo"));
  bearer.auth = BearerAuth{"s3cret"};
  bearer.headers.emplace_back("X-Extra", "yes");
  auto answer = client.send(bearer, 1024);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->head.reason, "OK");
  EXPECT_EQ(answer->body, "Bearer s3cret|zorv-cli/1.0.7|yes");
  EXPECT_FALSE(answer->body_error);

  Request basic = get(server.url("/echo"));
  // The colon in the password matters: Basic credentials are split at the first colon, so the
  // password must go out unaltered.
  basic.auth = BasicAuth{"zorv", "tok:en"};
  answer = client.send(basic, 1024);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // base64("zorv:tok:en")
  EXPECT_EQ(answer->body, "Basic em9ydjp0b2s6ZW4=|zorv-cli/1.0.7|");

  Request put = get(server.url("/put"));
  put.method = Method::kPut;
  put.headers.emplace_back("Content-Type", "application/json");
  put.body = R"({"name":"node"})";
  answer = client.send(put, 1024);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status(), 201);
  EXPECT_EQ(answer->body, R"(PUT|application/json|{"name":"node"})");
}

TEST(HttpClient, NeitherRedirectsNorUsesEnvironmentProxies) {
  HttpsServer server;
  std::atomic<int> target_hits{0};
  server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
    res.set_content("moved", "text/plain");
  });
  // Counts on a server thread while the test reads the total, hence the atomic.
  server.server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  server.start();
  Client client = trusting(server);

  // A proxy named by the environment would refuse every connection.
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(zorv_sim::testing::unused_port());
  // The environment belongs to the whole process, so the variables are set just around the one
  // request.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, dead_proxy.c_str(), 1);
  }
  auto answer = client.send(get(server.url("/moved")), 1024);
  // Unset before the assertions: a failing ASSERT leaves the test at once and the dead proxy would
  // remain for later tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status(), 302);
  // The lower-case name finds the field sent as "Location", and the value is still the relative
  // path because nothing resolved it.
  EXPECT_EQ(answer->head.header("location"), "/target");
  EXPECT_EQ(answer->body, "moved");
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(HttpClient, ReusesConnectionsAcrossCopies) {
  HttpsServer server;
  // Answers with the client's own port as the server sees it. Equal ports for two requests in a
  // row show that the second reused the first one's connection.
  server.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server.start();
  Client first = trusting(server);
  // A copy is what this test is about: it shares the connections of the client it came from.
  Client copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
  auto a = first.send(get(server.url("/port")), 64);
  auto b = copy.send(get(server.url("/port")), 64);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->body, b->body);
}

TEST(HttpClient, ClassifiesTransportFailures) {
  HttpsServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  server.start();

  // Only the built-in roots: the test CA is not trusted.
  auto plain = client();
  ASSERT_TRUE(plain.has_value());
  auto untrusted = plain->send(get(server.url("/")), 64);
  ASSERT_FALSE(untrusted.has_value());
  // The TCP connection succeeds and only certificate verification fails, so the kind is kOther and
  // not kConnect.
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kOther) << untrusted.error().message;

  auto refused = plain->send(
      get("https://127.0.0.1:" + std::to_string(zorv_sim::testing::unused_port()) + "/"), 64);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kConnect) << refused.error().message;
  EXPECT_FALSE(refused.error().message.empty());

  SilentServer silent;
  Request slow = get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // Far below the 10 s connect time-out, so the request's own limit is the one that passes first.
  slow.timeout = 300ms;
  auto timed_out = plain->send(slow, 64);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::kTimeout) << timed_out.error().message;

  Request unsupported = get("file:///etc/hostname");
  auto refused_scheme = plain->send(unsupported, 64);
  ASSERT_FALSE(refused_scheme.has_value());
}

TEST(HttpClient, StopTokenCancelsARequestInFlight) {
  // Declared before the server: its handler uses them until the server has stopped.
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpsServer server;
  server.server().Get("/slow",
                      [&arrived, released](const httplib::Request&, httplib::Response& res) {
                        // A promise can be set only once, so this route serves a single request.
                        arrived.set_value();
                        // The limit matters when the test leaves early without setting `release`:
                        // the destructor of `pending` waits for the request, which then ends with
                        // this late answer.
                        released.wait_for(10s);
                        res.set_content("late", "text/plain");
                      });
  server.start();
  Client client = trusting(server);
  std::stop_source stop;
  Request slow = get(server.url("/slow"));
  // With no time-out, the stop token is the only thing the test has to end the request early.
  slow.timeout.reset();
  // A deferred launch would not run until `get`, and the wait for `arrived` below would expire.
  auto pending =
      std::async(std::launch::async, [&] { return client.send(slow, 64, stop.get_token()); });
  // Waits until the handler is running, so that the stop hits a request in flight and not one yet
  // to start.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  stop.request_stop();
  auto result = pending.get();
  // Released only after the result is in, as an earlier release could let the answer win over the
  // cancellation.
  release.set_value();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::kCancelled);
}

TEST(HttpClient, SendCapsTheBody) {
  constexpr std::size_t kCap = 100000;
  HttpsServer server;
  // `set_content` declares the length, here 100001, one byte over the cap. The next route sits
  // exactly on the cap and must pass.
  server.server().Get("/declared", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kCap + 1, 'x'), "text/plain");
  });
  server.server().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kCap, 'x'), "text/plain");
  });
  server.server().Get("/streamed", [](const httplib::Request&, httplib::Response& res) {
    // Chunked, so no length is declared and the cap can only be noticed while reading: 24 chunks
    // make 98304 bytes, the 25th would make 102400.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 4 * kCap) {
        sink.done();
        return true;
      }
      std::string chunk(4096, 'y');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.start();
  Client client = trusting(server);

  struct Case {
    const char* path;
    bool too_large;
    // Compared only when the body fits; for cut-off answers the test just requires that the cap is
    // not exceeded.
    std::size_t body_size;
  };
  for (const Case& c :
       {Case{"/declared", true, 0}, Case{"/exact", false, kCap}, Case{"/streamed", true, 0}}) {
    auto answer = client.send(get(server.url(c.path)), kCap);
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error().message;
    EXPECT_EQ(answer->status(), 200) << c.path;
    EXPECT_EQ(answer->body_error.has_value(), c.too_large) << c.path;
    if (c.too_large) {
      EXPECT_EQ(answer->body_error->kind, ErrorKind::kTooLarge) << c.path;
      EXPECT_LE(answer->body.size(), kCap) << c.path;
    } else {
      EXPECT_EQ(answer->body.size(), c.body_size) << c.path;
    }
  }
}

TEST(CappedBuffer, NeverReservesBeyondTheCap) {
  CappedBuffer buffer(8192, 524288);
  // 16381 bytes, so chunks do not line up with the doubling sizes: 32 of them make 524192, the
  // 33rd is refused and 96 bytes of room remain.
  std::string chunk(16384 - 3, 'z');
  while (buffer.append(chunk)) {
    EXPECT_LE(buffer.capacity(), 524288u);
  }
  EXPECT_LE(buffer.capacity(), 524288u);
  EXPECT_LE(buffer.size(), 524288u);
  // A refused append changes nothing, so the remaining room can still be filled to the last byte.
  EXPECT_TRUE(buffer.append(std::string(buffer.room(), 'z')));
  EXPECT_EQ(buffer.size(), 524288u);
  EXPECT_FALSE(buffer.append("z"));

  CappedBuffer small(4, 10);
  // Of 13 bytes the first 10 are kept, and false reports the loss; `append` would have kept none.
  EXPECT_FALSE(small.append_truncating("0123456789abc"));
  EXPECT_EQ(small.data(), "0123456789");
}

TEST(HttpText, StatusTextAndEscaping) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  // No standard phrase exists for 299, so no trailing blank is left either.
  EXPECT_EQ(status_text(299), "299");
  EXPECT_EQ(escape_component("a b/c:d~e_f-g.h"), "a%20b%2Fc%3Ad~e_f-g.h");
  // Escaping works on bytes: two characters of three UTF-8 bytes each give six escapes.
  EXPECT_EQ(escape_component("节点"), "%E8%8A%82%E7%82%B9");
}

}  // namespace
}  // namespace zorv_cli_lib::fetch
