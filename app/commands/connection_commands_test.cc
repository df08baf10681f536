// The connection, node-test, mode and scope commands against the real stub core, the
// networksetup simulator and the scripted tunnel session, on a clock that runs the engine's
// fixed waits quickly.
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/commands/connection.h"
#include "app/commands/recheck.h"
#include "app/connection/clash_api.h"
#include "app/connection/testing/engine.h"
#include "app/connection/testing/stub_core.h"
#include "app/shell/run.h"
#include "app/shell/startup_tasks.h"
#include "app/shell/testing/recording_shell.h"
#include "app/shell/tunnel_parts.h"
#include "base/log.h"
#include "base/testing/capture_sink.h"
#include "base/testing/fake_clock.h"
#include "sysproxy/backend.h"
#include "sysproxy/controller.h"
#include "tun/testing/fake_tun.h"

namespace zorv_cli_lib::commands {
namespace {

namespace fs = std::filesystem;
using connection::testing::ClockPump;
using zorv_cli_lib::testing::EchoServer;
using zorv_cli_lib::testing::loopback_node;
using zorv_cli_lib::testing::remote_node;

// Drives the command bodies through a whole AppState inside a sandbox. A test stores a profile
// with store(), calls a command and then compares up to three records of the outcome: the returned
// snapshot, the profile read back with stored(), and the events the shell recorded. The tests also
// change the stub core's knobs or script the tunnel session to bring about a failure.
class CommandsTest : public ::testing::Test {
 protected:
  // The runtime comes first because the shell and the state are both built on it. The state's own
  // connection manager is replaced before the observers are installed, so that they work with the
  // manager the tests use.
  void SetUp() override {
    tun_identity::install();
    pump = std::make_unique<ClockPump>(clock);
    runtime = std::make_unique<base::Runtime>(clock);
    shell = std::make_unique<testing::RecordingShell>(
        *runtime, sandbox.root() / "Applications/zorv-cli.app/Contents/Resources");
    // The same session object goes into the state's parts and into the replacement manager, and
    // the fixture keeps it so that a test can script it later.
    tun = std::make_shared<zorv_tun::testing::FakeTunSession>(sandbox.stub_core(),
                                                              sandbox.app_data_dir());
    auto made = AppState::create(
        sandbox.app_data_dir(), shell::kIdentifier, sandbox.stub_core(),
        [&] {
          return TunnelParts{tun, std::make_shared<zorv_tun::testing::FakeHelperRefresh>(), {}};
        },
        *runtime);
    // Stops the set-up before the result is read; the state then stays null, which TearDown allows
    // for.
    ASSERT_TRUE(made) << made.error().message;
    state = *made;
    // The digests of what the bundle ships arrive with the helper's client; until then the
    // manager gets well-formed ones, as the engine's own tests do.
    state->connection = connection::ConnectionManager::create(
        connection::ConnectionManager::Deps{
            tun, state->http,
            std::make_shared<proxy_runtime::ProxyRuntime>(sandbox.stub_core(), state->data_dir),
            proxy::ProxyController::with_backend(state::proxy_data_dir(state->data_dir),
                                                 std::make_unique<proxy::macos::MacProxy>()),
            state->helper_updater, runtime.get(), connection::testing::private_mixed_range()},
        connection::testing::kGoodDigests);
    state->connection->install_session_observer();
    // The start-up routines under test receive only the shell, so the state has to be registered
    // with it.
    shell->manage<AppState>(state);
    run::install_observers(*shell, *state);
    // Both node-test cases expect exactly this 120 for "far" and an error for "broken".
    sandbox.set_knobs("stub-core", {{"run", {{"delay", {{"far", 120}, {"broken", "fail"}}}}}});
  }
  // The connection is taken down first, while the runtime and the shell still exist. The fixture
  // then gives up its state before the runtime that state was created with.
  void TearDown() override {
    if (state) state->connection->disconnect_blocking();
    shell->stop();
    state.reset();
    runtime.reset();
    shell.reset();
  }

  // Nodes "fast" (a loopback listener), "far" (120 ms by the knobs) and "broken" (fails), a
  // selector over them and a direct rule, so that the scope can switch.
  std::string config() {
    // This order fixes the indexes the node-test checks use: 0 is "fast", 1 is "far", 2 is
    // "broken".
    base::json nodes = base::json::array(
        {loopback_node("fast", echo.port()), remote_node("far"), remote_node("broken")});
    base::json parsed = base::parse_json(connection::testing::profile_config(nodes)).value();
    parsed["route"]["rules"] =
        base::json::array({{{"domain_suffix", base::json::array({"cn"})}, {"outbound", "direct"}}});
    return parsed.dump();
  }
  // Stores the raw configuration and then the profile's record. The returned copy does not follow
  // later changes; stored() reads those. node_count is 3 whatever `raw` holds. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  models::Profile store(models::ConnectMode mode, const std::string& raw) {
    models::Profile profile{.id = store::new_id(),
                            .name = "Home",
                            .source = models::FileSource{"/tmp/home.json", "home.json"},
                            .node_count = 3,
                            .created_at = 1,
                            .kernel_check = models::KernelCheck::kPassed,
                            .connect_mode = mode};
    EXPECT_TRUE(state->store.write_raw(profile.id, raw));
    EXPECT_TRUE(state->store.upsert(profile));
    return profile;
  }
  // Reads the store afresh on each call. The id must be stored: for an unknown one the optional is
  // empty and must not be dereferenced.
  models::Profile stored(const std::string& id) { return *state->store.get(id).value(); }
  // Flattens the results in their order, for example "fast ok;far ok;" and then "broken " with its
  // error text. A result with neither a delay nor an error shows "?".
  std::string tags_and_outcomes(const std::vector<speed::NodeDelay>& delays) {
    std::string out;
    for (const auto& d : delays) {
      out += d.delay_ms ? fmt::format("{} ok;", d.tag)
                        : fmt::format("{} {};", d.tag, d.error.value_or("?"));
    }
    return out;
  }

  // Declared first and so destroyed last: the members below use its folders and its stub core.
  zorv_sim::testing::SandboxEnv sandbox;
  EchoServer echo;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::unique_ptr<ClockPump> pump;
  std::unique_ptr<base::Runtime> runtime;
  std::unique_ptr<testing::RecordingShell> shell;
  std::shared_ptr<zorv_tun::testing::FakeTunSession> tun;
  std::shared_ptr<AppState> state;
};

TEST_F(CommandsTest, SystemProxyConnectTestSwitchScopeAndDisconnect) {
  // Kept whole and compared after the disconnect, which shows that every simulated network setting
  // is back as it was.
  const base::json network_before = sandbox.state("networksetup");
  auto profile = store(models::ConnectMode::kSystemProxy, config());

  auto connected = connect(*shell, *state, profile.id);
  ASSERT_TRUE(connected) << connected.error().message;
  // A result without an error is not enough, since connect also answers a failed attempt with a
  // snapshot; the state has to be checked by itself.
  ASSERT_EQ(connection::state_name(connected->state), "connected") << connected->to_json().dump();
  ASSERT_TRUE(connected->proxy_endpoint);
  const std::string endpoint = *connected->proxy_endpoint;
  base::json web;
  const base::json network = sandbox.state("networksetup");
  for (const auto& service : network["services"]) {
    // If no service has this name, `web` stays null and the checks below do not pass.
    if (service["name"] == "Wi-Fi") web = service["web"];
  }
  EXPECT_EQ(web["enabled"], true);
  EXPECT_EQ(fmt::format("{}:{}", web["server"].get<std::string>(), web["port"].get<int>()),
            endpoint);

  // Node tests go through the running core: results in node order, a node failing twice
  // keeps its first error.
  base::log::CaptureSink log;
  auto delays = nodes_test(*state, profile.id);
  ASSERT_TRUE(delays) << delays.error().message;
  ASSERT_EQ(delays->size(), 3u);
  EXPECT_EQ((*delays)[1].delay_ms, 120u);
  // "fast ok;" is 8 characters and "far ok;" is 7, so 16 take in both and the "b" of "broken",
  // whose error text is checked separately.
  EXPECT_EQ(tags_and_outcomes(*delays).substr(0, 16), "fast ok;far ok;b");
  // rfind with position 0 tests for a prefix. A missing error becomes an empty text and fails the
  // check.
  EXPECT_EQ((*delays)[2].error.value_or("").rfind("测速失败（HTTP 503 Service Unavailable）", 0),
            0u);
  EXPECT_NE(log.text().find("测速完成 共=3 成功=2"), std::string::npos);
  EXPECT_FALSE(fs::exists(state->data_dir / "staging"));  // no probe core was needed

  // A node switch reads the selector back and is remembered in the profile.
  auto switched = switch_node(*shell, *state, "far", profile.id);
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->selected_node, "far");
  EXPECT_EQ(stored(profile.id).current_node, "far");
  // The tag is looked up in the stored configuration first, so the manager is not asked to switch.
  EXPECT_EQ(switch_node(*shell, *state, "nope", profile.id).error().code, "NODE_NOT_FOUND");

  // The scope switches live in the core and is stored.
  auto scoped =
      profile_set_traffic_scope(*shell, *state, profile.id, models::TrafficScope::kGlobal);
  ASSERT_TRUE(scoped) << scoped.error().message;
  auto api = state->connection->clash_api();
  ASSERT_TRUE(api);
  // Asks the core itself, so that the live switch and the stored scope are shown separately.
  EXPECT_EQ(connection::clash_get_selector(state->http, api->address, api->secret, "zorv-cli-local")
                .value(),
            "proxy");
  EXPECT_EQ(stored(profile.id).traffic_scope, models::TrafficScope::kGlobal);
  // Counted from the start of the test: the connect and the node switch before it emit no such
  // event.
  EXPECT_EQ(shell->events_named("profiles-changed").size(), 1u);

  auto down = disconnect(*shell, *state);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(connection::state_name(down->state), "idle");
  EXPECT_EQ(sandbox.state("networksetup"), network_before);
}

TEST_F(CommandsTest, ALiveScopeSwitchThatDoesNotHoldIsNotStored) {
  // The profile brings its own scope selector with a third member, so that a switch landing
  // elsewhere can be told apart from its undoing.
  base::json parsed = base::parse_json(config()).value();
  parsed["outbounds"].push_back(
      {{"type", "selector"}, {"tag", "zorv-cli-local"}, {"outbounds", {"direct", "proxy", "far"}}});
  auto profile = store(models::ConnectMode::kSystemProxy, parsed.dump());
  ASSERT_EQ(connection::state_name(connect(*shell, *state, profile.id)->state), "connected");
  auto api = state->connection->clash_api();
  ASSERT_TRUE(api);
  // Reads where the selector stands in the core. A failed read gives "unreadable", which is no
  // member's name, so a comparison with a member fails.
  auto member = [&] {
    return connection::clash_get_selector(state->http, api->address, api->secret, "zorv-cli-local")
        .value_or("unreadable");
  };
  ASSERT_EQ(member(), "direct");

  struct Case {
    const char* name;
    base::json knobs;
    std::string message_start;
    std::string member_after;
  };
  // The order matters. The first case asks for "proxy", lands on "far" and is moved back to
  // "direct", the starting point of the second. The second leaves the selector on "proxy"; run
  // first, it would change the member the other case goes back to.
  const Case cases[] = {
      {"lands on another member",
       {{"misroute", {{"zorv-cli-local", {{"proxy", "far"}}}}}},
       "切换流量范围没有生效",
       "direct"},  // moved back to the member read before
      {"cannot be read back",
       {{"read_fails_after_switch", {"zorv-cli-local"}}},
       "切换后读不回来：控制口返回 HTTP 500",
       "proxy"},  // an unreadable outcome is left as it is
  };
  for (const Case& c : cases) {
    // The knobs change while the core is running and take effect without a new connect.
    sandbox.set_knobs("stub-core", {{"run", c.knobs}});
    auto refused =
        profile_set_traffic_scope(*shell, *state, profile.id, models::TrafficScope::kGlobal);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, "SWITCH_FAILED") << c.name;
    EXPECT_EQ(refused.error().message.rfind(c.message_start, 0), 0u)
        << c.name << ": " << refused.error().message;
    // Cleared before member() is called, since the second case's knob would make that read fail as
    // well.
    sandbox.set_knobs("stub-core", base::json::object());
    EXPECT_EQ(member(), c.member_after) << c.name;
    // Holds in the second case too, although the core's selector is then on "proxy": a scope that
    // was not confirmed is not stored.
    EXPECT_EQ(stored(profile.id).traffic_scope, models::TrafficScope::kSmart) << c.name;
    EXPECT_EQ(connection::state_name(state->connection->snapshot().state), "connected");
  }
  EXPECT_TRUE(shell->events_named("profiles-changed").empty());
}

TEST_F(CommandsTest, IdleNodeTestsStartAndDropAProbeCore) {
  auto profile = store(models::ConnectMode::kSystemProxy, config());
  auto delays = nodes_test(*state, profile.id);
  ASSERT_TRUE(delays) << delays.error().message;
  ASSERT_EQ(delays->size(), 3u);
  EXPECT_EQ((*delays)[0].tag, "fast");
  EXPECT_TRUE((*delays)[0].delay_ms);
  EXPECT_EQ((*delays)[1].delay_ms, 120u);
  EXPECT_FALSE((*delays)[2].delay_ms);
  // The probe's configuration is gone; the folder stays.
  ASSERT_TRUE(fs::is_directory(state->data_dir / "staging"));
  EXPECT_TRUE(fs::is_empty(state->data_dir / "staging"));

  // An unknown id is an error, while a stored profile without nodes, just below, is a success with
  // an empty list.
  EXPECT_EQ(nodes_test(*state, "missing").error().code, "NOT_FOUND");
  auto no_nodes = store(models::ConnectMode::kSystemProxy, R"({"outbounds":[]})");
  EXPECT_TRUE(nodes_test(*state, no_nodes.id)->empty());
  // The stub core now quits at once, so the probe cannot start.
  sandbox.set_knobs("stub-core", {{"run", {{"exit", 3}}}});
  auto refused = nodes_test(*state, profile.id);
  ASSERT_FALSE(refused);
  // Compares the whole record as text, so the names and the order of its fields count too.
  EXPECT_EQ(
      refused.error().to_json().dump(),
      R"({"code":"PROBE_FAILED","message":"测速内核启动后立刻退出了","reason":"","hint":"也可以先连接，再用连接中的内核测速。"})");
}

TEST_F(CommandsTest, ConnectRefusalsAndFailuresAreAnsweredAsThePartsSay) {
  EXPECT_EQ(connect(*shell, *state, "missing").error().code, "NOT_FOUND");
  // Asked before anything is stored, so there is no active profile yet.
  EXPECT_EQ(connect_active(*state).error().hint, "打开主界面，选一套配置再连接。");
  auto no_raw = store(models::ConnectMode::kSystemProxy, config());
  // Only the configuration file goes. The record stays, so the profile is found and the answer is
  // CONFIG_MISSING, not NOT_FOUND.
  ASSERT_TRUE(fs::remove(state->store.profile_dir(no_raw.id).value() / "profile.json"));
  EXPECT_EQ(connect(*shell, *state, no_raw.id).error().code, "CONFIG_MISSING");
  // Both refusals come before the manager is asked to connect, so its state has not moved.
  EXPECT_EQ(connection::state_name(state->connection->snapshot().state), "idle");

  // A core that never gets ready: the answer is the failed snapshot, not a rejection.
  auto profile = store(models::ConnectMode::kSystemProxy, config());
  sandbox.set_knobs("stub-core", {{"run", {{"never_ready", true}}}});
  // connect blocks until the ready deadline passes on the fake clock, so it runs inside the helper
  // that takes the clock past it.
  auto failed = connection::testing::run_past_ready_deadline(
      *clock, [&] { return connect(*shell, *state, profile.id); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(connection::state_name(failed->state), "failed");
}

TEST_F(CommandsTest, AModeChangeThatCannotReconnectRollsBack) {
  auto profile = store(models::ConnectMode::kSystemProxy, config());
  ASSERT_EQ(connection::state_name(connect(*shell, *state, profile.id)->state), "connected");
  // The system proxy connection is already up; only the tunnel that the new mode needs will fail
  // to start.
  tun->fail_launch(zorv_tun::backend::TunError::make(
      zorv_tun::backend::TunErrorCode::kTunStartFailed, "隧道起不来"));
  auto answer = profile_set_connect_mode(*shell, *state, profile.id, models::ConnectMode::kTun);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(connection::state_name(answer->state), "failed") << answer->to_json().dump();
  EXPECT_EQ(stored(profile.id).connect_mode, models::ConnectMode::kSystemProxy);
  // One event for storing the new mode and one for putting the old mode back.
  EXPECT_EQ(shell->events_named("profiles-changed").size(), 2u);

  // Not connected: the mode is only stored, and the failed state goes back to idle.
  auto stored_only =
      profile_set_connect_mode(*shell, *state, profile.id, models::ConnectMode::kTun);
  ASSERT_TRUE(stored_only);
  EXPECT_EQ(connection::state_name(stored_only->state), "idle");
  EXPECT_EQ(stored(profile.id).connect_mode, models::ConnectMode::kTun);
  // The same mode again changes nothing and emits nothing.
  const auto events = shell->events_named("profiles-changed").size();
  ASSERT_TRUE(profile_set_connect_mode(*shell, *state, profile.id, models::ConnectMode::kTun));
  EXPECT_EQ(shell->events_named("profiles-changed").size(), events);
}

TEST_F(CommandsTest, AnAdoptedTunnelSwitchesNodesOfTheNamedProfile) {
  auto profile = store(models::ConnectMode::kTun, config());
  // A tunnel the helper kept running from an earlier run, with a live core.
  auto earlier = connection::ConnectionManager::create(
      connection::ConnectionManager::Deps{
          tun, state->http,
          std::make_shared<proxy_runtime::ProxyRuntime>(sandbox.stub_core(), state->data_dir),
          nullptr, nullptr, runtime.get()},
      connection::testing::kGoodDigests);
  ASSERT_EQ(connection::state_name(earlier->connect(stored(profile.id), config())->state),
            "connected");

  // No active profile is passed, so the adopted connection has an empty config_id. switch_node
  // treats an empty id like none and uses the id its caller gives.
  auto adopted = state->connection->adopt_existing(std::nullopt);
  ASSERT_TRUE(adopted);
  const auto& running = std::get<connection::Connected>(adopted->state);
  EXPECT_EQ(running.config_id, "");
  EXPECT_TRUE(adopted->selected_node);  // read from the core's running selector

  auto switched = switch_node(*shell, *state, "far", profile.id);
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->selected_node, "far");
  EXPECT_EQ(stored(profile.id).current_node, "far");
  // The live scope switch treats the adopted tunnel as this profile's too.
  auto scoped =
      profile_set_traffic_scope(*shell, *state, profile.id, models::TrafficScope::kGlobal);
  EXPECT_EQ(scoped.error().code, "SCOPE_UNSUPPORTED");  // adopted without a configuration
  // A refused scope switch leaves the stored scope alone.
  EXPECT_EQ(stored(profile.id).traffic_scope, models::TrafficScope::kSmart);
}

}  // namespace
}  // namespace zorv_cli_lib::commands

namespace zorv_cli_lib::commands {
namespace {

TEST_F(CommandsTest, StartUpRechecksAdoptsAndConnectsOnlyWhenAskedAndIdle) {
  // Two profiles stored while the core could not check them, one without nodes.
  auto first = store(models::ConnectMode::kSystemProxy, config());
  auto second = store(models::ConnectMode::kSystemProxy, config());
  auto empty = store(models::ConnectMode::kSystemProxy, config());
  for (const auto* p : {&first, &second, &empty}) {
    // store() writes only the raw configuration and the record, so the runtime configuration is
    // added here.
    ASSERT_TRUE(state->store.write_runtime(p->id, base::parse_json(config()).value()));
    ASSERT_TRUE(state->store.modify(p->id, [&](models::Profile& profile) {
      profile.kernel_check = models::KernelCheck::kUnavailable;
      // The configuration of this profile still has its three nodes; the count of 0 alone makes
      // the recheck pass it over.
      if (p == &empty) profile.node_count = 0;
      return true;
    }));
  }
  recheck_unchecked_profiles(*shell);
  EXPECT_EQ(stored(first.id).kernel_check, models::KernelCheck::kPassed);
  EXPECT_EQ(stored(second.id).kernel_check, models::KernelCheck::kPassed);
  EXPECT_EQ(stored(empty.id).kernel_check, models::KernelCheck::kUnavailable);
  auto changed = shell->events_named("profiles-changed");
  // Two profiles were updated, yet a single event without a payload covers both.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].payload.is_null());

  // Automatic connect off: nothing connects.
  run::startup_connect_task(*shell);
  EXPECT_EQ(connection::state_name(state->connection->snapshot().state), "idle");

  // A tunnel the helper still runs is adopted for the active profile; no connect follows.
  ASSERT_TRUE(state->settings->set_auto_connect(true));
  tun->set_external_tunnel(4242, "2026-12-16T08:00:00Z");
  run::startup_connect_task(*shell);
  auto adopted = state->connection->snapshot();
  ASSERT_EQ(connection::state_name(adopted.state), "connected");
  // No test step selects a profile; the first one stored is the active one.
  EXPECT_EQ(std::get<connection::Connected>(adopted.state).config_id, first.id);
  EXPECT_EQ(std::get<connection::Connected>(adopted.state).pid, 4242u);
  // The profile's own mode is the system proxy, so a connect would have given an endpoint. Its
  // absence shows that the tunnel was adopted instead.
  EXPECT_FALSE(adopted.proxy_endpoint);

  // Without a tunnel, and asked to: the active profile connects.
  tun->set_external_tunnel(std::nullopt);
  // Sets the state directly. Left connected to the adopted tunnel, the manager would not be idle
  // and the start-up task would have nothing to connect.
  state->connection->set_state_for_testing(connection::Idle{});
  base::log::CaptureSink log;
  run::startup_connect_task(*shell);
  EXPECT_NE(log.text().find("INFO zorv_cli_lib 启动时自动连接 profile=" + first.id),
            std::string::npos);
  auto connected = state->connection->snapshot();
  EXPECT_EQ(connection::state_name(connected.state), "connected");
  EXPECT_TRUE(connected.proxy_endpoint);
}

}  // namespace
}  // namespace zorv_cli_lib::commands
