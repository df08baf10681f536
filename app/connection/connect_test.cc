// Connect and disconnect in system-proxy mode against the real stub core and the networksetup
// simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "app/connection/testing/engine.h"

namespace zorv_cli_lib::connection::testing {
namespace {

using models::ConnectMode;
using zorv_cli_lib::testing::eventually;
using zorv_cli_lib::testing::loopback_node;
using zorv_cli_lib::testing::remote_node;

// Every test starts with its own configuration text and drives the manager through connect(), then
// checks the returned result, the published states and the outside effects (stub core, Wi-Fi proxy
// settings) separately, since each of them can go wrong alone.
class SystemProxyTest : public EngineFixture {
 protected:
  // The order of the nodes matters: hk comes before jp, and the first test relies on that when it
  // expects hk as the selected node.
  void SetUp() override {
    EngineFixture::SetUp();
    set_core_knobs({{"delay", {{"*", 40}}}});
    raw = profile_config(base::json::array({remote_node("hk"), remote_node("jp")}));
  }
  // All profiles share the same raw text, so "p1" and "p2" differ to the manager by id alone.
  AppResult<ConnectionSnapshot> connect(const std::string& id = "p1") {
    return manager->connect(profile(id, ConnectMode::kSystemProxy), raw);
  }
  std::string raw;
};

TEST_F(SystemProxyTest, ConnectPublishesAppliesAndDisconnectRestoresFirst) {
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message;
  // Taking the snapshots also empties the recorder, so later checks in this test see just what
  // came after this point.
  auto published_now = published.take();
  ASSERT_EQ(published_now.size(), 2u);
  const auto& connecting = published_now[0];
  ASSERT_TRUE(std::holds_alternative<Connecting>(connecting.state));
  ASSERT_TRUE(connecting.proxy_endpoint);
  const std::string endpoint = *connecting.proxy_endpoint;
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(10)));
  EXPECT_TRUE(port >= mixed_ports.first && port <= mixed_ports.last) << endpoint;

  const auto& connected = published_now[1];
  ASSERT_TRUE(std::holds_alternative<Connected>(connected.state));
  const auto& state = std::get<Connected>(connected.state);
  EXPECT_EQ(state.config_id, "p1");
  EXPECT_EQ(state.node, "hk");  // the selector's default member
  // In this mode the start time stays empty; reconcile fills it in for a tunnel only.
  EXPECT_TRUE(state.since.empty());
  // The endpoint must not change between the two snapshots: the port announced while connecting is
  // the one finally used.
  EXPECT_EQ(connected.proxy_endpoint, endpoint);
  EXPECT_EQ(connected.to_json().value("proxy_endpoint", ""), endpoint);
  EXPECT_EQ(*result, manager->snapshot());

  base::json web = wifi_web();
  EXPECT_EQ(web["enabled"], true);
  EXPECT_EQ(web["server"], "127.0.0.1");
  EXPECT_EQ(web["port"], port);
  // The lease file exists as long as the system proxy is applied and has to be gone once it is
  // restored, which is checked again after the disconnect.
  const auto lease = sandbox.home() / ".zorv-cli" / "proxy-lease.json";
  EXPECT_TRUE(std::filesystem::exists(lease));
  EXPECT_TRUE(core->is_alive());

  // The same profile again: its snapshot, nothing published.
  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<Connected>(again->state));
  EXPECT_TRUE(published.take().empty());

  auto down = manager->disconnect();
  ASSERT_TRUE(down) << down.error().message;
  // The recorder was emptied by the repeated connect's check, so these two states come from the
  // disconnect alone.
  EXPECT_EQ(published.states(), (std::vector<std::string>{"disconnecting", "idle"}));
  EXPECT_EQ(wifi_web()["enabled"], false);
  EXPECT_FALSE(std::filesystem::exists(lease));
  EXPECT_FALSE(core->is_alive());
  // The pid is read through a reference into published_now, which this test owns, so it is still
  // valid after the manager has moved on to idle.
  EXPECT_FALSE(base::process_exists(static_cast<pid_t>(state.pid)));
  EXPECT_EQ(manager->snapshot().selected_node, "hk") << "the last node survives a disconnect";
}

TEST_F(SystemProxyTest, RefusalsRecordNothing) {
  // Forcing the state stands in for an operation in progress without starting one. The recorder is
  // cleared afterwards so that the refused connect alone is measured.
  manager->set_state_for_testing(Connecting{"other"});
  published.clear();
  auto busy = connect();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (AppError{"BUSY", "上一次连接还没结束", "", "等它完成，或者先断开。"}));
  manager->set_state_for_testing(Disconnecting{});
  published.clear();
  EXPECT_EQ(connect().error().code, "BUSY");
  EXPECT_TRUE(published.take().empty());

  // Going back to idle first makes the shutdown flag the sole possible reason for the next
  // refusal; otherwise BUSY could hide it.
  manager->set_state_for_testing(Idle{});
  manager->begin_shutdown();
  published.clear();
  auto closing = connect();
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(),
            (AppError{"SHUTTING_DOWN", "应用正在退出，不能再发起连接", "", "重新打开应用即可。"}));
  EXPECT_TRUE(published.take().empty());
  // A refused connect must not stay counted as in flight.
  EXPECT_EQ(manager->connects_in_flight(), 0u);
}

TEST_F(SystemProxyTest, AnotherLocalProxyIsAConflict) {
  // The Wi-Fi service already points at a loopback proxy that this manager did not set, which is
  // what makes connect refuse.
  set_wifi_web(true, "127.0.0.1", 7890);
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (AppError{"PROXY_CONFLICT", "系统代理已被本机另一个代理占用（127.0.0.1:7890）", "",
                      "先关掉那个代理，或改用 Tun 模式。"}));
  // The conflict is found before the connecting state is entered, so "failed" is the single state
  // published.
  EXPECT_EQ(published.states(), std::vector<std::string>{"failed"}) << "never connecting";
  EXPECT_FALSE(core->is_alive());
}

TEST_F(SystemProxyTest, AllMixedPortsTaken) {
  // The descriptors keep the ports occupied until the test ends; closing them earlier would free
  // the range before connect searches it.
  std::vector<base::UniqueFd> held;
  // Both ends of the range are included. The counter is an int, so a range ending at 65535 would
  // still terminate.
  for (int port = mixed_ports.first; port <= mixed_ports.last; ++port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding is enough to occupy the port, without listening. If it fails, someone else holds
    // that port already, which serves the test equally well, and the unused descriptor closes at
    // the end of the pass.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      held.push_back(std::move(fd));
    }
  }
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "PORT_UNAVAILABLE");
  EXPECT_EQ(result.error().message,
            fmt::format("{}–{} 端口段都被占用了", mixed_ports.first, mixed_ports.last));
  EXPECT_EQ(result.error().hint, "关掉占用端口的程序后重试。");
  EXPECT_TRUE(std::holds_alternative<Failed>(manager->snapshot().state));
}

TEST_F(SystemProxyTest, DisconnectDuringReadinessEndsTheConnectAsIdle) {
  set_core_knobs({{"never_ready", true}});
  // Declared before the thread that writes it, so on an early return the thread is joined before
  // this is destroyed. It is read only after the explicit join.
  std::optional<AppResult<ConnectionSnapshot>> connect_result;
  std::jthread connecting([&] { connect_result = connect(); });
  // Waiting for both conditions makes the disconnect arrive while connect waits for readiness, not
  // before the core was launched.
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<Connecting>(manager->snapshot().state) && core->is_alive();
  }));
  auto down = manager->disconnect();
  connecting.join();
  ASSERT_TRUE(down) << down.error().message;
  ASSERT_TRUE(connect_result && *connect_result);
  EXPECT_TRUE(std::holds_alternative<Idle>((*connect_result)->state)) << "cancel is no failure";
  EXPECT_FALSE(core->is_alive());
  // The first idle comes from the cancelled connect, the second from the disconnect. The latter
  // finds the state idle already, so it publishes no "disconnecting".
  EXPECT_EQ(published.states(), (std::vector<std::string>{"connecting", "idle", "idle"}));
}

TEST_F(SystemProxyTest, CoreFailuresAreRecordedAndStopTheCore) {
  struct Case {
    const char* name;
    base::json knobs;
    const char* code;
    const char* message;
    // The readiness deadline is moved past at once: only the core that stays up and silent
    // would run into it, the exiting one must be seen gone before it.
    bool past_deadline;
  };
  const Case cases[] = {
      {"core exits", {{"exit", 3}}, "TUN_EXITED", "内核进程启动后又退出了", false},
      {"controller silent",
       {{"never_ready", true}},
       "READY_TIMEOUT",
       "内核起来了，但控制口 15 秒内没有响应",
       true},
  };
  // The second case connects from the Failed state left by the first, so the loop also shows that
  // a recorded failure does not block a new attempt.
  for (const auto& c : cases) {
    set_core_knobs(c.knobs);
    auto result =
        c.past_deadline ? run_past_ready_deadline(*clock, [&] { return connect(); }) : connect();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_FALSE(core->is_alive()) << c.name;
    EXPECT_TRUE(std::holds_alternative<Failed>(manager->snapshot().state)) << c.name;
  }
}

TEST_F(SystemProxyTest, FailedRestoreKeepsTheCoreRunning) {
  ASSERT_TRUE(connect());
  // Set only after connecting, because applying the proxy needs networksetup to work. From here on
  // its calls exit with 1.
  sandbox.set_knobs("networksetup",
                    {{"fail", {{"*", {{"exit", 1}, {"stderr", "not authorized"}}}}}});
  auto down = manager->disconnect();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "PROXY_RESTORE_FAILED");
  // Only the prefix is compared, as the rest of the message carries the underlying restore error.
  EXPECT_TRUE(down.error().message.starts_with("没能还原系统代理：")) << down.error().message;
  EXPECT_EQ(down.error().hint, "重试断开；代理仍指向本机端口，流量还能走。");
  EXPECT_TRUE(core->is_alive()) << "the system proxy still points at it";
  EXPECT_TRUE(std::holds_alternative<Failed>(manager->snapshot().state));

  // With the failure knobs cleared, a second disconnect from Failed must complete the restore and
  // the core stop that the first one left undone.
  sandbox.set_knobs("networksetup", base::json::object());
  ASSERT_TRUE(manager->disconnect());
  EXPECT_FALSE(core->is_alive());
  EXPECT_EQ(wifi_web()["enabled"], false);
}

TEST_F(SystemProxyTest, ConnectingAnotherProfileTearsTheFirstDown) {
  ASSERT_TRUE(connect("p1"));
  // The pid is copied out now, since the second connect replaces the state that holds it.
  auto first_pid = std::get<Connected>(manager->snapshot().state).pid;
  published.clear();
  auto second = connect("p2");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(std::get<Connected>(second->state).config_id, "p2");
  EXPECT_FALSE(base::process_exists(static_cast<pid_t>(first_pid)));
  // The order proves that the first connection is fully down before the second one starts, so the
  // two never overlap.
  EXPECT_EQ(published.states(),
            (std::vector<std::string>{"disconnecting", "idle", "connecting", "connected"}));
}

TEST_F(SystemProxyTest, ExitTearDownRestoresAndStopsWithoutPublishing) {
  ASSERT_TRUE(connect());
  published.clear();
  manager->disconnect_blocking();
  EXPECT_TRUE(published.take().empty());
  EXPECT_FALSE(core->is_alive());
  EXPECT_EQ(wifi_web()["enabled"], false);
  EXPECT_TRUE(std::holds_alternative<Idle>(manager->snapshot().state));
  // The state is idle again, yet connecting is refused: the exit tear-down leaves the shutdown
  // flag set.
  EXPECT_EQ(connect().error().code, "SHUTTING_DOWN");
}

TEST_F(SystemProxyTest, BuildWithoutCoreDigestOrWithLocalRuleSets) {
  // The digests are handed over when a manager is built, so each half of this test builds its own.
  manager = make_manager({std::string(63, 'a'), ""});
  auto missing = connect();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (AppError{"RUNTIME_MISSING", "这次构建没有随包内核",
                                       "安装包里缺少 sing-box 运行时", "重新安装完整安装包。"}));

  base::json config = base::json::parse(raw);
  config["route"]["rule_set"] = base::json::array(
      {{{"type", "local"}, {"tag", "cn"}, {"format", "binary"}, {"path", "/tmp/cn.srs"}}});
  // A rule refers to the "cn" set, so the local rule set is really used by the configuration and
  // not just declared.
  config["route"]["rules"] = base::json::array({{{"rule_set", "cn"}, {"outbound", "direct"}}});
  // Good digests are needed here, or the missing runtime would be reported before the rule set.
  manager = make_manager(kGoodDigests);
  auto local = manager->connect(profile("p1", ConnectMode::kSystemProxy), config.dump());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, "RULE_SET_UNSUPPORTED");
}

TEST_F(SystemProxyTest, UnusableConfigurationKeepsItsOwnCode) {
  auto result = manager->connect(profile("p1", ConnectMode::kSystemProxy),
                                 R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "NO_NODES");
  // std::get throws unless the state is Failed, so this checks both the recorded state and that
  // its code equals the returned one.
  EXPECT_EQ(std::get<Failed>(manager->snapshot().state).code, "NO_NODES");
}

}  // namespace
}  // namespace zorv_cli_lib::connection::testing
