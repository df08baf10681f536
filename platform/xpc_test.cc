#include "platform/xpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/codesign.h"
#include "sim/testing/sandbox.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using zorv_sim::testing::SandboxEnv;

ClientConnection::Deadline in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

TEST(XpcWire, TypedValuesSurviveAndGarbageIsRefused) {
  Dictionary d;
  d.set_string("s", "text");
  d.set_data("d", std::string("\0\xff", 2));
  d.set_bool("b", true);
  d.set_int64("i", -5);
  auto back = decode(encode(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->get_string("d"), std::nullopt) << "data is not a string";
  EXPECT_EQ(back->get_data("d"), std::string("\0\xff", 2));
  EXPECT_EQ(back->get_int64("b"), std::nullopt);
  EXPECT_EQ(back->get_bool("missing"), std::nullopt);
  const std::string body = encode(d);
  for (const std::string& bad : {std::string(), body.substr(0, body.size() - 1), body + "x",
                                 std::string("\0\0\0\1\x09\0\0\0\1k", 10)}) {
    EXPECT_FALSE(decode(bad)) << bad.size();
  }
}

class XpcTest : public ::testing::Test {
 protected:
  std::unique_ptr<Listener> listen(ServerHandlers handlers,
                                   std::optional<std::string> requirement = std::nullopt) {
    auto listener = Listener::create("test.service");
    EXPECT_TRUE(listener) << listener.error().message;
    if (requirement) {
      EXPECT_TRUE((*listener)->set_peer_requirement(*requirement));
    }
    (*listener)->resume(std::move(handlers));
    return std::move(*listener);
  }
  static ServerPolicy any_server() { return ServerPolicy{.require_root = true}; }

  SandboxEnv sandbox;
};

TEST_F(XpcTest, RequestAndReplyWithTheServersCredentials) {
  std::atomic<int> ends{0};
  auto listener = listen(
      {.on_message =
           [](const std::shared_ptr<ServerConnection>& c, Dictionary request) {
             Dictionary reply;
             reply.set_int64("size", static_cast<std::int64_t>(request.get_data("config")->size()));
             reply.set_int64("peer", c->peer().pid);
             (void)c->send(reply);
           },
       .on_end = [&](const auto&) { ++ends; }});
  auto client = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(client) << client.error().description;
  EXPECT_EQ(client->peer().pid, ::getpid());
  EXPECT_EQ(client->peer().uid, 0u);
  Dictionary request;
  request.set_data("config", std::string(524289, 'x'));  // just above the helper's size gate
  auto reply = client->send_with_reply(request, in(10s));
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->get_int64("size"), 524289);
  EXPECT_EQ(reply->get_int64("peer"), ::getpid());
  client->cancel();
  listener->shutdown();
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(XpcTest, ConnectionErrorsAreToldApart) {
  auto none = ClientConnection::connect("test.service", any_server(), in(2s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(none.error().description, "Connection invalid");

  std::mutex mutex;
  std::shared_ptr<ServerConnection> held;
  auto listener =
      listen({.on_message = [&](const std::shared_ptr<ServerConnection>& c, Dictionary request) {
        const std::string method = request.get_string("method").value_or("");
        if (method == "drop") c->cancel();
        if (method == "hold") {
          std::lock_guard lock(mutex);
          held = c;
        }
      }});
  Dictionary drop;
  drop.set_string("method", "drop");
  auto client = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(client);
  auto dropped = client->send_with_reply(drop, in(10s));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(dropped.error().description, "Connection interrupted");

  Dictionary hold;
  hold.set_string("method", "hold");
  auto slow = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_TRUE(slow);
  auto timed_out = slow->send_with_reply(hold, in(100ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::kTimedOut);
}

TEST_F(XpcTest, PeerChecksBothWays) {
  // The test binary is unsigned: a server requiring a signed client refuses it before
  // reading, and a client requiring a signed server refuses this process as server.
  std::atomic<int> messages{0};
  std::mutex mutex;
  std::string refusal;
  auto listener = listen({.on_message = [&](const auto&, Dictionary) { ++messages; },
                          .on_refused =
                              [&](std::string_view reason) {
                                std::lock_guard lock(mutex);
                                refusal = reason;
                              }},
                         codesign::requirement_text("org.zorv.client", "ABCDE12345"));
  auto refused = ClientConnection::connect("test.service", any_server(), in(10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(messages.load(), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(refusal.find("OSStatus"), std::string::npos) << refusal;
  }
  listener->shutdown();

  auto open_server = listen({});
  ServerPolicy strict{.require_root = true,
                      .requirement = codesign::requirement_text("zorv-cli-helper", "ABCDE12345")};
  auto unverified = ClientConnection::connect("test.service", strict, in(10s));
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().kind, ErrorKind::kPeerRefused);
}

}  // namespace
}  // namespace platform::xpc
