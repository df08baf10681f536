// The TUN branch of connect, its disconnect, reconcile and adoption, against the scripted
// tunnel session whose "start" runs the stub core.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/connection/testing/engine.h"
#include "platform/service_management.h"
#include "tun/privilege.h"
#include "tun/session_xpc.h"
#include "tun/testing/helper_fixture.h"

namespace zorv_cli_lib::connection::testing {
namespace {

using models::ConnectMode;
using zorv_cli_lib::testing::eventually;
using zorv_cli_lib::testing::remote_node;
using zorv_tun::backend::TunError;
using zorv_tun::backend::TunErrorCode;
using zorv_tun::privilege::HelperStatus;

// Adds a two-node profile, "hk" and "jp", to the engine fixture. The tests drive `manager` and
// then check three records: the states it published, the calls that reached the tunnel session,
// and the snapshot it returns.
class TunTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    set_core_knobs({{"delay", {{"*", 25}}}});
    raw = profile_config(base::json::array({remote_node("hk"), remote_node("jp")}));
  }
  // Connects here use profile "p1", which is why the launch log reads "begin_launch p1".
  AppResult<ConnectionSnapshot> connect() {
    return manager->connect(profile("p1", ConnectMode::kTun), raw);
  }
  // Returns -1 when the state can't be read, which keeps that apart from a count of 0.
  int login_items_opened() {
    auto state = platform::service_management::read_launchd_state();
    return state ? state->value("login_items_opened", 0) : -1;
  }
  std::string raw;
};

TEST_F(TunTest, ConnectAndDisconnect) {
  manager->set_selected_node("jp");
  // Drops what selecting the node may have published, so the list below holds only the connect's
  // own states.
  published.clear();
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(published.states(), (std::vector<std::string>{"connecting", "connected"}));
  const auto& state = std::get<Connected>(result->state);
  EXPECT_FALSE(state.since.empty());
  EXPECT_EQ(state.node, "jp");
  EXPECT_TRUE(result->uptime_seconds.has_value()) << "from the helper's start time";
  // Traffic goes through the tunnel in this mode, so the snapshot offers no proxy endpoint.
  EXPECT_EQ(result->proxy_endpoint, std::nullopt);
  auto meta = tun->last_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->config_id, "p1");
  EXPECT_EQ(meta->profile_name, "Home p1");
  EXPECT_EQ(meta->node, "jp");
  auto sent = base::json::parse(tun->last_config());
  EXPECT_FALSE(sent.contains("experimental")) << "the helper gets the restricted form";
  // One connect asks for a helper refresh exactly once.
  EXPECT_EQ(refresh->calls(), 1);

  auto down = manager->disconnect();
  ASSERT_TRUE(down) << down.error().message;
  auto calls = tun->calls();
  // Compares only the end of the log, since the connect's calls come before it. The order is part
  // of the check: the tunnel is stopped before the DNS settings are restored and flushed.
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stop 10000", "restore_dns", "flush_dns"}));
  EXPECT_TRUE(std::holds_alternative<Idle>(down->state));
  EXPECT_FALSE(tun->status().is_connected());
}

TEST_F(TunTest, HelperRefusalsNeverShowConnecting) {
  // `availability` is what the backend reports and `refusal` is what the refresh step answers.
  // `login_items` is how many times this one connect may open the login items settings.
  struct Case {
    const char* name;
    zorv_tun::backend::TunResult<HelperStatus> availability;
    std::optional<zorv_tun::updater::RefreshRefusal> refusal;
    AppError expected;
    int login_items;
  };
  const std::string approval =
      "请在「系统设置 › 登录项与扩展」允许 zorv-cli 的后台助手，然后回来点连接";
  const std::string allow_hint =
      "到「系统设置 → 通用 → 登录项」里允许本应用的后台项，然后再连一次。";
  // A status that needs approval and a denial from the backend must give the same error, and only
  // these two open the login items. The unreachable row keeps the backend's own message, while the
  // other rows use fixed texts. In the last row the helper is enabled, so the refused refresh
  // alone ends the connect.
  const Case cases[] = {
      {"needs approval",
       HelperStatus::kRequiresApproval,
       std::nullopt,
       {"TUN_DENIED", approval, "后台助手还没有被系统允许。", allow_hint},
       1},
      {"denied by the backend",
       base::fail(TunError::make(TunErrorCode::kTunDenied, "not allowed")),
       std::nullopt,
       {"TUN_DENIED", approval, "后台助手还没有被系统允许。", allow_hint},
       1},
      {"not registered",
       HelperStatus::kNotRegistered,
       std::nullopt,
       {"HELPER_MISSING", "后台助手还没有就绪，请重试；仍然不行就重新安装应用。",
        "后台助手还没有就绪。", "重新安装应用；仍然不行就重启一次系统。"},
       0},
      {"unreachable helper",
       base::fail(TunError::make(TunErrorCode::kHelperUnavailable, "注册不一致")),
       std::nullopt,
       {"HELPER_UNAVAILABLE", "注册不一致", "后台助手的注册与系统状态不一致，已尝试修复。",
        "重新安装应用；仍然不行就重启一次系统。"},
       0},
      {"admin prompt cancelled",
       HelperStatus::kEnabled,
       zorv_tun::updater::RefreshRefusal{"cancelled by user", "helper_admin_cancelled"},
       {"HELPER_MISSING", "这次没有授权换新后台组件。",
        "进程内只会请求一次管理员授权，取消后不会再次弹窗。",
        "重启应用后再连接，并在系统弹窗里允许换新后台组件。"},
       0},
  };
  for (const auto& c : cases) {
    // The count keeps growing across the rows, so each row checks the difference.
    int opened_before = login_items_opened();
    tun->fake_backend()->set_availability(c.availability);
    // Set in every row, also to nullopt, so that a refusal can't carry over into the next one.
    refresh->refuse(c.refusal);
    published.clear();
    auto result = connect();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // A lone "failed" shows that the checks on the helper come before "connecting" is published.
    EXPECT_EQ(published.states(), std::vector<std::string>{"failed"}) << c.name;
    EXPECT_EQ(login_items_opened() - opened_before, c.login_items) << c.name;
  }
  EXPECT_TRUE(tun->calls().empty()) << "nothing was launched";
}

TEST_F(TunTest, SilentControllerStopsTheTunnelAndRestoresDns) {
  set_core_knobs({{"never_ready", true}});
  // The connect blocks until its ready deadline, and that deadline follows the fixture's clock, so
  // the clock has to move while the connect runs.
  auto result = run_past_ready_deadline(*clock, [&] { return connect(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (AppError{"READY_TIMEOUT", "隧道起来了，但控制口 15 秒内没有响应", "",
                                      "重试一次；仍然不行就换一个节点再试。"}));
  // The tunnel had already started when the wait for the controller ran out, so the failure path
  // must undo it: stop first, then restore DNS. Unlike a normal disconnect, it doesn't flush DNS.
  EXPECT_EQ(tun->calls(),
            (std::vector<std::string>{"begin_launch p1", "start", "stop 10000", "restore_dns"}));
  EXPECT_FALSE(tun->status().is_connected());
}

TEST_F(TunTest, LaunchRefusedByTheHelperIsRecordedWithoutAStop) {
  // The backend's message reaches the user unchanged; the explanation and the hint are added for
  // this error code.
  tun->fail_launch(TunError::make(TunErrorCode::kConfigInvalid, "配置不合法")
                       .with_detail({{"wire_code", "config_invalid"}}));
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (AppError{"CONFIG_INVALID", "配置不合法", "这条配置被后台助手拒绝了。",
                                      "回主客户端重新导出一份配置，再导入一次。"}));
  // Nothing came up, so the log ends at "start", with no stop and no DNS restore.
  EXPECT_EQ(tun->calls(), (std::vector<std::string>{"begin_launch p1", "start"}));
  EXPECT_FALSE(tun->is_launching()) << "the dropped slot cleared the launch";
}

TEST_F(TunTest, FailedStopIsATunError) {
  ASSERT_TRUE(connect());
  // Injected after the connect has succeeded, so it is the disconnect that meets the failure.
  tun->fail_stop(TunError::make(TunErrorCode::kTimeout, "特权助手没有在限定时间内回复"));
  auto down = manager->disconnect();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), (AppError{"TUN_ERROR", "特权助手没有在限定时间内回复", "",
                                    "先重试断开；仍然失败就用「重置网络」清掉残留。"}));
  auto calls = tun->calls();
  EXPECT_EQ(calls.back(), "stop 10000") << "no DNS restore after a failed stop";
  // Removes the injected failure, so that a stop during tear-down isn't refused as well.
  tun->fail_stop(std::nullopt);
}

TEST_F(TunTest, TunnelEndingOnItsOwnDropsToIdle) {
  ASSERT_TRUE(connect());
  published.clear();
  // The core ends without a call to the manager, which learns of it only through the reconcile
  // below. That must publish "idle" once and report no failure.
  tun->kill_core();
  manager->reconcile(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Idle>(manager->snapshot().state));
  EXPECT_EQ(published.states(), std::vector<std::string>{"idle"});
}

TEST_F(TunTest, ReconcileAdoptsARunningTunnel) {
  // This tunnel was not started by the manager. Adopting it combines two sources: the pid comes
  // from the tunnel's status, the profile id from the `ActiveProfile` passed in.
  tun->set_external_tunnel(4242, "2026-01-01T00:00:00Z");
  manager->reconcile(ActiveProfile{"p9", raw});
  auto snapshot = manager->snapshot();
  ASSERT_TRUE(std::holds_alternative<Connected>(snapshot.state));
  const auto& state = std::get<Connected>(snapshot.state);
  EXPECT_EQ(state.config_id, "p9");
  EXPECT_EQ(state.pid, 4242u);
  // Neither source says which node is in use, so it stays empty instead of being guessed from the
  // profile's list.
  EXPECT_EQ(state.node, std::nullopt);
  EXPECT_EQ(snapshot.to_json()["node"], nullptr);
  // Adoption also has to set the mode and the selector, which a connect made by the manager would
  // otherwise have set.
  EXPECT_TRUE(manager->is_tun_mode_for_testing());
  EXPECT_EQ(manager->selector_for_testing(), "proxy");

  // The helper now reports another core: the pid follows, nothing is published.
  published.clear();
  tun->set_external_tunnel(4343, "2026-01-01T00:00:00Z");
  // No profile is passed this time: a connection already adopted keeps its state and only its pid
  // is updated.
  manager->reconcile(std::nullopt);
  EXPECT_EQ(std::get<Connected>(manager->snapshot().state).pid, 4343u);
  EXPECT_TRUE(published.take().empty());
}

TEST_F(TunTest, ReconcileWhileAnOperationHoldsTheLockDoesNothing) {
  // Gives the reconcile a running tunnel that it could adopt, so a state that stays "connecting"
  // shows it was really turned away.
  tun->set_external_tunnel(4242);
  // A core that never gets ready holds the connect in "connecting" until it is cancelled.
  set_core_knobs({{"never_ready", true}});
  std::jthread connecting([&] { (void)connect(); });
  // Reconciling before the other thread has begun its connect would test nothing, so this waits
  // until "connecting" is visible.
  ASSERT_TRUE(
      eventually([&] { return std::holds_alternative<Connecting>(manager->snapshot().state); }));
  // Must return at once rather than wait for the lock: the connect ends only through the
  // disconnect below, on this same thread, so a blocking reconcile would hang the test.
  manager->reconcile(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Connecting>(manager->snapshot().state));
  // Cancels the pending connect as well, which lets the `std::jthread` join when it goes out of
  // scope.
  EXPECT_TRUE(manager->disconnect());
}

TEST_F(TunTest, NeedsReconcileWindow) {
  EXPECT_TRUE(manager->needs_reconcile()) << "just built";
  pump.reset();
  // The first window opens when the manager is built. It is still open after 59 s and closed after
  // 61 s.
  clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(manager->needs_reconcile());
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(manager->needs_reconcile());
  // Entering a failed state opens a new window counted from that moment: still open 30 s later,
  // closed 61 s later.
  manager->set_state_for_testing(Failed{"BUSY", "m", "", ""});
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(manager->needs_reconcile());
  clock->advance(std::chrono::seconds(31));
  EXPECT_FALSE(manager->needs_reconcile());
  // Clearing a failure returns the manager to idle.
  manager->clear_failed();
  EXPECT_TRUE(std::holds_alternative<Idle>(manager->snapshot().state));
}

// The same connect over the real tunnel session and XPC backend, to the scripted helper
// program that the launchd stand-in starts on the service socket; its "start" runs the stub
// core.
class TunThroughHelperTest : public TunTest {
 protected:
  // The order matters. The base set-up prepares the sandbox, the helper must be in the bundle
  // before a session is created for it, and the manager is rebuilt last so that it uses this
  // session instead of the scripted one.
  void SetUp() override {
    TunTest::SetUp();
    zorv_tun::testing::install_fake_helper_in_bundle(sandbox);
    session = zorv_tun::session::XpcTunSession::create(zorv_tun::privilege::select());
    manager = make_manager(kGoodDigests, session);
  }
  // Reads the calls the helper recorded in the sandbox. The list is empty while there is no such
  // record, so a caller must check its size before taking elements from the end.
  std::vector<std::string> helper_calls() {
    std::vector<std::string> calls;
    const base::json state = sandbox.state("fake-helper");
    if (state.is_object() && state.contains("calls")) {
      for (const auto& call : state["calls"]) calls.push_back(call.get<std::string>());
    }
    return calls;
  }
  // Kept beside the manager so a test can compare the session's own status with the manager's
  // snapshot.
  std::shared_ptr<zorv_tun::session::XpcTunSession> session;
};

TEST_F(TunThroughHelperTest, ConnectThenDisconnectStopsAndGivesTheDnsBack) {
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message;
  const auto& state = std::get<Connected>(result->state);
  EXPECT_FALSE(state.since.empty());
  const auto core_pid = static_cast<pid_t>(state.pid);
  // Must come before the `kill` below: pid 0 would address the test's own process group, and that
  // call would succeed without any core running.
  ASSERT_GT(core_pid, 0);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(core_pid, 0), 0) << "the helper's core runs";
  auto configs = sandbox.state("fake-helper")["configs"];
  // One connect must hand over exactly one configuration.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_FALSE(base::json::parse(configs[0].get<std::string>()).contains("experimental"))
      << "the helper gets the restricted form";
  // The session and the manager must name the same core process.
  EXPECT_EQ(session->status(), zorv_tun::session::TunState::connected(state.pid));

  auto down = manager->disconnect();
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_TRUE(std::holds_alternative<Idle>(down->state));
  auto calls = helper_calls();
  // Guards the step back by three from the end, which would leave the range if the log were
  // shorter.
  ASSERT_GE(calls.size(), 3u);
  // The same order as with the scripted session, but the helper records "stop" without the 10000
  // argument.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"stop", "restore_dns", "flush_dns"}));
  // The helper reaps its core; the process is gone once it has been waited for.
  EXPECT_TRUE(eventually([&] { return ::kill(core_pid, 0) != 0; }));
  EXPECT_FALSE(session->status_cached().is_connected());
}

}  // namespace
}  // namespace zorv_cli_lib::connection::testing
