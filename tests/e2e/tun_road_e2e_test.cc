// The whole TUN road: the real `zorv-cli --headless` from the sandbox's bundle imports a
// profile, switches it to TUN mode and connects: it registers the helper daemon, and its
// tunnel session reaches, through the XPC stand-in, the real helper that the launchd stand-in
// starts as root; the helper runs the stub core and takes the DNS over in the scutil
// simulator. Disconnecting gives it all back. The program runs as an ordinary user, the
// helper and launchd as root, in a fresh sandbox and a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/testing/eventually.h"
#include "helper/dns/scutil.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/headless_app.h"
#include "tun/testing/test_identity.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv_e2e::HeadlessApp;

// A profile as a provider hands it out: a selector over two nodes of a type the helper admits,
// both at `port` on loopback, and a direct outbound.
std::string profile_text(std::uint16_t port) {
  base::json node = {{"type", "shadowsocks"},
                     {"server", "127.0.0.1"},
                     {"server_port", port},
                     {"method", "aes-128-gcm"},
                     {"password", "road-test"}};
  base::json outbounds = base::json::array();
  outbounds.push_back(
      {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1", "node-2"}}});
  for (const char* tag : {"node-1", "node-2"}) {
    node["tag"] = tag;
    outbounds.push_back(node);
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return base::json{
      {"outbounds", outbounds},
      {"route",
       {{"rules", {{{"domain_suffix", {".cn"}}, {"outbound", "direct"}}}}, {"final", "proxy"}}}}
      .dump();
}

class TunRoadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the helper runs as root and the test needs a network namespace of its "
                      "own: run it as root";
    }
    // Only for reading the primary service's DNS through the helper's own scutil reader.
    zorv_tun::testing::install_test_identity();
    const std::string entered = zorv_tun::helper::testing::enter_private_network();
    ASSERT_TRUE(entered.empty()) << entered;
    sandbox = std::make_unique<zorv_sim::testing::SandboxEnv>();
    // The service-management stand-in takes the sandbox's bundle as the running one, for
    // this test process and for the program alike.
    sandbox->set_knobs("smappservice",
                       {{"bundle", (sandbox->root() / "Applications/zorv-cli.app").string()}});
  }

  std::string helper_log() {
    return base::read_file(sandbox->state_dir() / "launchd-com.zorv.cli.helper.log").value_or("");
  }
  std::vector<std::string> primary_dns() {
    namespace dns = zorv_tun::helper::macos::dns;
    auto service = dns::primary_service_within(std::nullopt);
    if (!service) return {"error: " + service.error()};
    auto servers = dns::read_service_dns_within(*service, std::nullopt);
    if (!servers) return {"error: " + servers.error()};
    return servers->servers;
  }
  fs::path support() { return sandbox->root() / "Library/Application Support/zorv-cli"; }

  std::unique_ptr<zorv_sim::testing::SandboxEnv> sandbox;
};

TEST_F(TunRoadE2eTest, ConnectsThroughTheHelperAndGivesEverythingBack) {
  const std::vector<std::string> before = primary_dns();
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before[0].rfind("error", 0), 0u) << before[0];
  const fs::path picked = sandbox->root() / "nodes.json";
  zorv_sim::testing::SilentServer nodes;
  ASSERT_TRUE(base::write_file(picked, profile_text(nodes.port()), 0644));

  HeadlessApp app(*sandbox);
  // The program registers the helper daemon itself on its first TUN connect.
  EXPECT_EQ(app.invoke("settings_get")["ok"]["helper_status"], "not_registered");
  // An ordinary user's program, as on a real machine; only the helper runs as root.
  EXPECT_EQ(zorv_e2e::process_uid(app.pid()), sandbox->user().uid);
  auto imported = app.invoke("profile_import_file", {{"path", picked.string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  const std::string id = imported["ok"]["id"];
  auto mode = app.invoke("profile_set_connect_mode", {{"id", id}, {"mode", "tun"}});
  ASSERT_TRUE(mode.contains("ok")) << mode.dump();

  auto connected = app.invoke("connect", {{"id", id}});
  ASSERT_EQ(connected["ok"]["state"], "connected") << connected.dump() << "\n"
                                                   << app.stderr_text() << "\n"
                                                   << helper_log();
  EXPECT_EQ(connected["ok"]["config_id"], id);
  EXPECT_EQ(connected["ok"]["proxy_endpoint"], nullptr) << "no system proxy in TUN mode";
  const auto core = connected["ok"]["pid"].get<pid_t>();
  ASSERT_GT(core, 0);
  EXPECT_EQ(::kill(core, 0), 0) << "the helper's core runs";
  EXPECT_TRUE(fs::exists(support() / "tun/active.json"));
  // The primary service now resolves through the helper's forwarder.
  const std::vector<std::string> during = primary_dns();
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during[0], "127.0.0.2") << "the forwarder's address comes first";
  EXPECT_NE(during, before);
  auto status = app.invoke("connection_status");
  EXPECT_EQ(status["ok"]["state"], "connected") << status.dump();
  EXPECT_EQ(app.invoke("settings_get")["ok"]["helper_status"], "enabled");

  auto down = app.invoke("disconnect");
  ASSERT_EQ(down["ok"]["state"], "idle") << down.dump() << "\n" << helper_log();
  EXPECT_EQ(primary_dns(), before);
  EXPECT_TRUE(base::eventually([&] { return ::kill(core, 0) != 0; }, 30s)) << "the core is gone";
  EXPECT_FALSE(fs::exists(support() / "tun/active.json"));
  EXPECT_FALSE(fs::exists(support() / "tun/sing-box.pid"));

  EXPECT_EQ(app.finish().code.value_or(-1), 0) << app.stderr_text();
}

}  // namespace
