/*
 * Drives the stub core as a real child process and checks what it does over HTTP, over its proxy
 * port and in the listings of system tools. RunningStub writes a configuration into the sandbox,
 * spawns the core and hands out authorised clients; tests wait for ready() before using either
 * port, since the spawn can return before the core listens. ask() sends raw bytes to the mixed
 * inbound. Knobs that steer start-up have to be written before the stub is created, while delay
 * knobs may change as it runs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/testing/eventually.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"

namespace zorv_stub_core {
namespace {

using namespace std::chrono_literals;

using base::eventually;

// A free port other than `taken`: two found one after the other can be the same.
int unused_port_except(int taken) {
  int port = zorv_sim::testing::unused_port();
  while (port == taken) port = zorv_sim::testing::unused_port();
  return port;
}

// A stub core running a configuration with a controller and a mixed inbound. Its ports are
// found free before it starts, and bound by it only later (300 ms later, for a stub told to
// start slowly): the suite runs in a network of its own, where no other process's connection
// can take them in between.
class RunningStub {
 public:
  explicit RunningStub(const zorv_sim::testing::SandboxEnv& env)
      : controller_port(zorv_sim::testing::unused_port()),
        mixed_port(unused_port_except(controller_port)) {
    // pick has no default, so it starts on its first member, a. Both nodes have names off loopback
    // and no port, so their delay tests take the knob path.
    const base::json config = {
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(controller_port)},
            {"secret", "s3cret"}}}}},
        {"inbounds", base::json::array({{{"type", "mixed"},
                                         {"tag", "mixed-in"},
                                         {"listen", "127.0.0.1"},
                                         {"listen_port", mixed_port}}})},
        {"outbounds",
         base::json::array({{{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"a", "b"}}},
                            {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"b"}}},
                            {{"type", "vless"}, {"tag", "a"}, {"server", "a.example.net"}},
                            {{"type", "vless"}, {"tag", "b"}, {"server", "b.example.net"}}})},
    };
    const auto path = env.root() / "run.json";
    EXPECT_TRUE(base::write_file(path, config.dump()));
    auto child = base::Child::spawn(
        base::Command{.argv = {env.stub_core().string(), "run", "-c", path.string()},
                      .out = base::Stdio::null(),
                      .err = base::Stdio::null()});
    EXPECT_TRUE(child);
    if (child) m_child.emplace(std::move(*child));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", controller_port);
    c.set_bearer_token_auth("s3cret");
    return c;
  }
  // The result is empty while nothing listens, so testing it first lets callers poll this from the
  // moment of the spawn.
  bool ready() const {
    auto result = client().Get("/version");
    return result && result->status == 200;
  }
  std::optional<base::ExitStatus> wait_exit() {
    std::optional<base::ExitStatus> status;
    eventually([&] {
      // The outer level says whether the check itself worked, the inner one holds a status once
      // the child has ended.
      auto ended = m_child->try_wait();
      if (ended && ended->has_value()) status = **ended;
      return status.has_value();
    });
    return status;
  }

  // Must stay declared before mixed_port: members are initialised in declaration order, and
  // choosing mixed_port reads this one.
  int controller_port;
  int mixed_port;

 private:
  std::optional<base::Child> m_child;
};

class StubCoreRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(zorv_sim::testing::enter_private_loopback(), ""); }
};

TEST_F(StubCoreRun, ControllerAnswersOnlyWithTheSecret) {
  zorv_sim::testing::SandboxEnv env;
  RunningStub stub(env);
  ASSERT_TRUE(eventually([&] { return stub.ready(); }));

  httplib::Client anonymous("127.0.0.1", stub.controller_port);
  EXPECT_EQ(anonymous.Get("/version")->status, 401);
  EXPECT_EQ(anonymous.Get("/proxies")->status, 401);

  auto proxies = base::parse_json(stub.client().Get("/proxies")->body).value();
  EXPECT_EQ(proxies["proxies"]["pick"]["type"], "Selector");
  EXPECT_EQ(proxies["proxies"]["pick"]["now"], "a");
  EXPECT_EQ(proxies["proxies"]["auto"]["type"], "URLTest");
  EXPECT_EQ(proxies["proxies"]["a"]["type"], "VLESS");

  EXPECT_EQ(stub.client().Put("/proxies/pick", R"({"name":"b"})", "application/json")->status, 204);
  // The refused change must leave the earlier choice alone, which the last check of this group
  // confirms by finding b.
  EXPECT_EQ(stub.client().Put("/proxies/pick", R"({"name":"zz"})", "application/json")->status,
            400);
  // b is a member of auto, so the 400 is about the type: only a selector can be switched.
  EXPECT_EQ(stub.client().Put("/proxies/auto", R"({"name":"b"})", "application/json")->status, 400);
  EXPECT_EQ(base::parse_json(stub.client().Get("/proxies/pick")->body).value()["now"], "b");

  // Nodes off loopback answer from the knobs, read on every test.
  const std::string query = "/delay?timeout=2000&url=http%3A%2F%2Fx";
  EXPECT_EQ(stub.client().Get("/proxies/a" + query)->status, 503);
  env.set_knobs("stub-core", {{"run", {{"delay", {{"a", 42}, {"*", "timeout"}}}}}});
  EXPECT_EQ(stub.client().Get("/proxies/a" + query)->body, R"({"delay":42})");
  // b has no knob of its own and takes "*"; c is not in the configuration, so it gets 404 even
  // though "*" would match.
  EXPECT_EQ(stub.client().Get("/proxies/b" + query)->status, 504);
  EXPECT_EQ(stub.client().Get("/proxies/c" + query)->status, 404);
  EXPECT_EQ(stub.client().Get("/proxies/a/delay")->status, 400);  // no timeout
}

// Asks the mixed inbound for a destination and returns the first reply bytes.
std::string ask(int mixed_port, const std::string& request, std::size_t reply_size) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(mixed_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return {};
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // TCP may deliver the reply in pieces, so the loop gathers until reply_size bytes or the end of
  // the stream. The socket blocks, so ask for no more than the server sends before it closes or
  // waits for input.
  std::string reply(reply_size, '\0');
  std::size_t got = 0;
  while (got < reply_size) {
    const ssize_t n = ::recv(fd.get(), reply.data() + got, reply_size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  reply.resize(got);
  return reply;
}

TEST_F(StubCoreRun, InboundRefusesDestinationsOffLoopback) {
  zorv_sim::testing::SandboxEnv env;
  RunningStub stub(env);
  ASSERT_TRUE(eventually([&] { return stub.ready(); }));
  // Documentation-only addresses and names: nothing answers there even if it were tried.
  EXPECT_EQ(ask(stub.mixed_port, "CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n", 12), "HTTP/1.1 403");
  EXPECT_EQ(ask(stub.mixed_port, "CONNECT example.invalid:443 HTTP/1.1\r\n\r\n", 12),
            "HTTP/1.1 403");
  // The destination is on loopback here, so the refusal concerns the method and not the address.
  EXPECT_EQ(ask(stub.mixed_port, "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 12), "HTTP/1.1 405");
  // An explicit length is needed in these strings, since a zero byte would end the literal early.
  const std::string greeting("\x05\x01\x00", 3);
  const std::string to_test_net =
      greeting + std::string("\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb", 10);
  EXPECT_EQ(ask(stub.mixed_port, to_test_net, 4), std::string("\x05\x00\x05\x02", 4));
  // The byte 0x0f is the length of the name, 15 characters, and must change with it. The name is a
  // separate piece because e is a hex digit and would be read into the escape.
  const std::string by_name =
      greeting + std::string("\x05\x01\x00\x03\x0f", 5) + "example.invalid" + "\x01\xbb";
  EXPECT_EQ(ask(stub.mixed_port, by_name, 4), std::string("\x05\x00\x05\x02", 4));
  // A loopback port where nothing listens.
  const int closed = zorv_sim::testing::unused_port();
  // Loopback is allowed, so the connection is tried and its failure gives 502 instead of the 403
  // above.
  EXPECT_EQ(
      ask(stub.mixed_port, "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n", 12),
      "HTTP/1.1 502");
}

TEST_F(StubCoreRun, KnobsDecideHowItStarts) {
  zorv_sim::testing::SandboxEnv env;
  env.set_knobs("stub-core", {{"run", {{"exit", 7}}}});
  {
    RunningStub stub(env);
    auto status = stub.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
  }
  env.set_knobs("stub-core", {{"run", {{"ready_after_ms", 300}}}});
  {
    RunningStub stub(env);
    EXPECT_TRUE(eventually([&] { return stub.ready(); }));
  }
}

TEST_F(StubCoreRun, TunInboundRegistersAnInterfaceUntilAnOrderlyStop) {
  zorv_sim::testing::SandboxEnv env;
  const base::json config = {
      {"inbounds", base::json::array({{{"type", "tun"},
                                       {"tag", "tun-in"},
                                       {"address", {"172.20.0.1/30"}},
                                       {"auto_route", true}}})},
      {"outbounds", base::json::array({{{"type", "direct"}, {"tag", "direct"}}})},
  };
  const auto path = env.root() / "tun.json";
  ASSERT_TRUE(base::write_file(path, config.dump()));
  // This configuration has no controller to ask, so the interface listing is the sign of
  // readiness. A failed command gives an empty string, which the poll reads as not there yet.
  auto listing = [] {
    auto out = base::run(
        base::Command{.argv = {base::sandbox::system_path("/sbin/ifconfig").string(), "-a"}}, 10s);
    return out ? out->out : std::string();
  };
  auto routes = [] {
    auto out =
        base::run(base::Command{.argv = {base::sandbox::system_path("/usr/sbin/netstat").string(),
                                         "-rn", "-f", "inet"}},
                  10s);
    return out ? out->out : std::string();
  };
  // A /30 prefix sets 30 bits, which gives the mask 0xfffffffc; the one configured address stands
  // at both ends of the link.
  constexpr const char* kInterface =
      "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 9000\n"
      "\tinet 172.20.0.1 --> 172.20.0.1 netmask 0xfffffffc\n";
  // SIGTERM has to come first: it leaves nothing behind, while the entry left by SIGKILL would
  // satisfy the next round's wait before its core was up.
  for (int signal : {SIGTERM, SIGKILL}) {
    auto child = base::Child::spawn(
        base::Command{.argv = {env.stub_core().string(), "run", "-c", path.string()},
                      .out = base::Stdio::null(),
                      .err = base::Stdio::null()});
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return listing().find(kInterface) != std::string::npos; }))
        << listing();
    // Looked at once, without polling, so the route has to be listed as soon as the interface is.
    EXPECT_NE(routes().find("172.20.0.1         172.20.0.1         UH                  utun4\n"),
              std::string::npos)
        << routes();
    ASSERT_TRUE(child->kill(signal));
    // Waiting for the exit lets the child finish its clean-up before the listings are read.
    ASSERT_TRUE(child->wait());
    if (signal == SIGTERM) {
      EXPECT_EQ(listing().find("utun4"), std::string::npos) << "removed at an orderly stop";
      EXPECT_EQ(routes().find("utun4"), std::string::npos);
    } else {
      EXPECT_NE(listing().find(kInterface), std::string::npos) << "left behind by SIGKILL";
    }
  }
}

}  // namespace
}  // namespace zorv_stub_core
