// System-proxy mode end to end through `zorv-cli --headless`: the real stub core, the
// networksetup simulator and the proxy guard in a fresh sandbox. A connect points every enabled
// service at the core's mixed port and a disconnect puts the user's own settings back exactly;
// after a run that was killed while connected, the next start puts them back and stops the core
// that run left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/headless_app.h"

namespace {

namespace fs = std::filesystem;
using Json = base::ordered_json;
using zorv_e2e::HeadlessApp;
using zorv_e2e::proxy;
using zorv_e2e::ReachableNode;
using zorv_e2e::users_services;
using zorv_e2e::wait_until;
using zorv_sim::testing::SandboxEnv;

class SystemProxyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(entered, "") << "each test takes the mixed ports in a network namespace of its own";
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "networksetup.json",
                                 base::json{{"services", users_services()}}.dump(2)));
  }
  void TearDown() override {
    // A guard still waiting for its lease to go is ended by its pid.
    if (int pid = guard_pid(); pid != 0) ::kill(pid, SIGTERM);
  }

  base::json services() { return sandbox.state("networksetup")["services"]; }
  fs::path lease() { return sandbox.home() / ".zorv-cli" / "proxy-lease.json"; }
  int guard_pid() {
    const base::json state = sandbox.state("launchd");
    const std::string domain = sandbox.user_domain();
    if (!state.is_object() || !state["domains"].is_object() || !state["domains"].contains(domain)) {
      return 0;
    }
    const base::json job = state["domains"][domain].value("com.zorv.cli.proxyguard", base::json());
    return job.is_object() && job["pid"].is_number_integer() ? job["pid"].get<int>() : 0;
  }
  // The core the application recorded as running, 0 without a record.
  int recorded_core_pid() {
    auto text = base::read_file(sandbox.app_data_dir() / "proxy-runtime.json");
    if (!text) return 0;
    auto record = base::parse_json(*text);
    return record && record->contains("pid") ? (*record)["pid"].get<int>() : 0;
  }
  // The core's mixed port is the first free one of a fixed range that every run on this machine
  // shares, and the core binds it only a moment after the application found it free: another
  // run's core may take it in between. Loopback ports of its own keep each test apart; made
  // first, so that the node, the sandbox's launchd and the application are all inside.
  const std::string entered = zorv_tun::helper::testing::enter_private_network();
  SandboxEnv sandbox;
  ReachableNode node;
};

TEST_F(SystemProxyE2e, ConnectPointsTheServicesAtTheCoreAndDisconnectPutsTheUsersSettingsBack) {
  const base::json dns_before = sandbox.state("scutil")["store"];
  ASSERT_FALSE(dns_before.empty());
  HeadlessApp app(sandbox);
  const std::string id = zorv_e2e::import_proxy_profile(app, sandbox, node);
  ASSERT_FALSE(id.empty());
  // An ordinary user, an administrator, changes the proxy settings.
  EXPECT_EQ(zorv_e2e::process_uid(app.pid()), sandbox.user().uid);

  auto connected = app.invoke("connect", {{"id", id}});
  ASSERT_EQ(connected["ok"].value("state", ""), "connected") << connected.dump();
  const std::string endpoint = connected["ok"].value("proxy_endpoint", "");
  const auto colon = endpoint.rfind(':');
  ASSERT_NE(colon, std::string::npos) << connected.dump();
  const base::json at_core =
      proxy(true, endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1)));
  const base::json now = services();
  for (const auto& service : now) {
    const std::string name = service["name"];
    if (service["enabled"] == false) {
      EXPECT_EQ(service, users_services()[2]) << "a disabled service is left alone";
      continue;
    }
    for (const char* kind : {"web", "secure", "socks"}) {
      EXPECT_EQ(service[kind], at_core) << name << " " << kind;
    }
  }
  EXPECT_TRUE(fs::exists(lease()));

  // Node tests go through the running core, in node order; a switch reads the selector back.
  auto delays = app.invoke("nodes_test", {{"id", id}});
  ASSERT_TRUE(delays.contains("ok")) << delays.dump();
  ASSERT_EQ(delays["ok"].size(), 2u);
  EXPECT_EQ(delays["ok"][0]["tag"], "node-1");
  EXPECT_EQ(delays["ok"][1]["tag"], "node-2");
  for (const auto& delay : delays["ok"]) EXPECT_TRUE(delay["delay_ms"].is_number()) << delay;
  auto switched = app.invoke("switch_node", {{"tag", "node-2"}, {"id", id}});
  EXPECT_EQ(switched["ok"]["selected_node"], "node-2") << switched.dump();

  auto down = app.invoke("disconnect");
  EXPECT_EQ(down["ok"].value("state", ""), "idle") << down.dump();
  EXPECT_EQ(services(), users_services());
  EXPECT_EQ(sandbox.state("scutil")["store"], dns_before) << "the system proxy leaves DNS alone";
  EXPECT_FALSE(fs::exists(lease()));
  EXPECT_EQ(app.finish().code.value_or(-1), 0) << app.stderr_text();
}

TEST_F(SystemProxyE2e, TheNextStartPutsBackWhatAKilledRunLeft) {
  int core = 0;
  {
    HeadlessApp first(sandbox);
    const std::string id = zorv_e2e::import_proxy_profile(first, sandbox, node);
    auto connected = first.invoke("connect", {{"id", id}});
    ASSERT_EQ(connected["ok"].value("state", ""), "connected") << connected.dump();
    core = recorded_core_pid();
    ASSERT_NE(core, 0);
    // The guard would put the settings back on its own; this is about the next start.
    ASSERT_TRUE(wait_until([&] { return guard_pid() != 0; }));
    ::kill(guard_pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return guard_pid() == 0; }));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    const base::ExitStatus status = first.finish();
    ASSERT_EQ(status.signal.value_or(0), SIGKILL);
  }
  ASSERT_NE(services(), users_services()) << "the killed run left its proxy in place";
  ASSERT_TRUE(base::process_running(core)) << "and its core";
  // What a kill in the middle of a write leaves: a temporary file beside its record, and a
  // configuration that no record names.
  const fs::path temporary = sandbox.app_data_dir() / ".profiles.json.tmp-0123456789abcdef";
  const fs::path unnamed = sandbox.app_data_dir() / "proxy" / "unnamed.json";
  ASSERT_TRUE(base::write_file(temporary, "{"));
  ASSERT_TRUE(base::write_file(unnamed, "{}"));

  HeadlessApp next(sandbox);
  EXPECT_TRUE(wait_until([&] { return services() == users_services(); })) << services().dump();
  EXPECT_TRUE(wait_until([&] { return !base::process_running(core); }));
  // The recovery removes its records after the core is gone and the settings are back.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(lease()); }));
  EXPECT_TRUE(
      wait_until([&] { return !fs::exists(sandbox.app_data_dir() / "proxy-runtime.json"); }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(temporary); }));
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(sandbox.app_data_dir() / "proxy"); }));
  EXPECT_EQ(next.invoke("connection_status")["ok"].value("state", ""), "idle");
  EXPECT_EQ(next.finish().code.value_or(-1), 0) << next.stderr_text();
}

// Started as launchd starts it, the application leads its own process group, and a recovery
// waits for that group to empty: the dead owner's networksetup calls. The core it leaves
// running is not one of them.
TEST_F(SystemProxyE2e, AKilledApplicationsCoreIsNoCallOfItsGroup) {
  HeadlessApp app(sandbox, {}, base::Session::kNew);
  const std::string id = zorv_e2e::import_proxy_profile(app, sandbox, node);
  auto connected = app.invoke("connect", {{"id", id}});
  ASSERT_EQ(connected["ok"].value("state", ""), "connected") << connected.dump();
  const int core = recorded_core_pid();
  ASSERT_NE(core, 0);
  EXPECT_NE(::getpgid(core), app.pid()) << "the core runs in a process group of its own";

  const pid_t group = app.pid();
  ASSERT_EQ(::kill(group, SIGKILL), 0);
  EXPECT_EQ(app.finish().signal.value_or(0), SIGKILL);
  EXPECT_TRUE(base::process_running(core));
  EXPECT_TRUE(wait_until([&] { return !base::process_group_exists(group); }))
      << "nothing of the dead application's group is left to wait for";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(lease()); })) << "the guard has recovered";
  EXPECT_EQ(services(), users_services());
  ::kill(core, SIGKILL);
}

}  // namespace
