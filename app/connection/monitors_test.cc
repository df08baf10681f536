// The health and wake monitors on their own driven clocks, over a manager with the real stub
// core.
#include "app/connection/monitors.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "app/connection/testing/engine.h"
#include "base/testing/capture_sink.h"
#include "base/testing/fake_clock.h"

namespace zorv_cli_lib::connection::testing {
namespace {

using models::ConnectMode;
using zorv_cli_lib::testing::eventually;
using zorv_cli_lib::testing::remote_node;

// Serves a single profile, "p1", over the fixture's manager. The monitor threads call it while the
// test thread reads its results, hence the atomics and the mutex around the events.
class FakeHost final : public MonitorHost {
 public:
  FakeHost(std::shared_ptr<ConnectionManager> manager, std::string raw, ConnectMode mode)
      : m_manager(std::move(manager)), m_raw(std::move(raw)), m_mode(mode) {}

  bool quitting() override { return m_quitting.load(); }
  std::shared_ptr<ConnectionManager> manager() override { return m_manager; }
  std::optional<ActiveProfile> active_profile_raw() override { return ActiveProfile{"p1", m_raw}; }
  std::optional<std::string> active_profile_id() override { return "p1"; }
  std::optional<std::string> read_raw(const std::string& id) override {
    if (id != "p1") return std::nullopt;
    return m_raw;
  }
  // Counts attempts, including failed ones. The fixture's own connect goes straight to the manager
  // and is not counted, so the number covers only connects made by a monitor.
  AppResult<ConnectionSnapshot> connect_profile(const std::string& id) override {
    ++m_reconnects;
    return m_manager->connect(profile(id, m_mode), m_raw);
  }
  AppResult<ConnectionSnapshot> connect_active() override { return connect_profile("p1"); }
  void emit(std::string_view event, const base::ordered_json& payload) override {
    std::lock_guard lock(m_mutex);
    // Stored as the event name, a space and the compact JSON; ordered_json keeps the key order, so
    // a test can compare the whole string.
    m_events.push_back(std::string(event) + " " + payload.dump());
  }

  std::vector<std::string> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  int reconnects() const { return m_reconnects.load(); }
  void quit() { m_quitting.store(true); }

 private:
  std::shared_ptr<ConnectionManager> m_manager;
  std::string m_raw;
  ConnectMode m_mode;
  std::atomic<bool> m_quitting{false};
  std::atomic<int> m_reconnects{0};
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// Works with two clocks: the manager's, which the pump moves in the background, and monitor_clock,
// which moves only when a test advances it. Monitor ticks therefore happen exactly where a test
// asks for them.
class MonitorsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Only a connect waits on the manager's clock for real work (the core's readiness); the
    // wake probe's retry pauses are fixed waits, which the traffic sampler's 2-second ticks
    // would otherwise cut into many slow steps.
    pump = std::make_unique<ClockPump>(clock, [this] {
      // Evaluated against the current state, so the step changes when a connect begins or ends,
      // including a reconnect made by the wake loop.
      return std::holds_alternative<Connecting>(manager->snapshot().state)
                 ? ClockPump::kReadinessStep
                 : kFixedWaitStep;
    });
    set_core_knobs({{"delay", {{"*", 30}}}});
    // Two nodes, so that a switch away from one has somewhere to go.
    raw = profile_config(base::json::array({remote_node("hk"), remote_node("jp")}));
  }
  void connect(ConnectMode mode) {
    host = std::make_shared<FakeHost>(manager, raw, mode);
    auto result = manager->connect(profile("p1", mode), raw);
    // A failed ASSERT leaves only this helper; the calling test goes on. The host is set before
    // that point, so it exists for the monitors either way.
    ASSERT_TRUE(result) << result.error().message;
  }
  // Starts the wake loop and lets its first tick pass.
  void start_wake() {
    wake_task.emplace(wake::spawn(host, monitor_clock));
    // Once the loop sleeps, it has taken its wall-clock reference. A jump made earlier could
    // become part of that reference and never show up as a gap.
    ASSERT_TRUE(monitor_clock->wait_for_sleepers(1));
  }
  // The next tick, `gap` of wall-clock time after the previous one.
  void tick_after(std::chrono::seconds gap) {
    // For a gap of 60 s the wall clock jumps 55 s, and the 5 s advance supplies the rest. The jump
    // comes first because the advance is what wakes the loop to read the clock.
    monitor_clock->jump_wall(gap - kWakeTick);
    monitor_clock->advance(kWakeTick);
  }
  void TearDown() override {
    // The loop's thread uses the manager, so it is joined before the fixture is taken down.
    if (wake_task) wake_task->stop();
    // The fast pump reads the manager, and the runtime the manager uses goes before the pump.
    pump = std::make_unique<ClockPump>(clock);
    EngineFixture::TearDown();
  }

  static constexpr std::chrono::milliseconds kFixedWaitStep{5};

  std::string raw;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<base::FakeClock> monitor_clock = std::make_shared<base::FakeClock>();
  std::optional<MonitorTask> wake_task;
  base::log::CaptureSink log;
};

TEST_F(MonitorsTest, HealthNoticesAVanishedTunnelWithinOneTick) {
  connect(ConnectMode::kTun);
  MonitorTask health = health::spawn(host, monitor_clock);
  // The first health tick fires at once; waiting for the loop to sleep puts that pass behind us
  // before the core is killed.
  ASSERT_TRUE(monitor_clock->wait_for_sleepers(1));
  EXPECT_TRUE(std::holds_alternative<Connected>(manager->snapshot().state));
  // Drops the states published by the connect, so the exact comparison below sees only what the
  // health loop caused.
  published.clear();
  tun->kill_core();
  monitor_clock->advance(kHealthTick);
  // The manager sets its state before it publishes it: wait for what is published.
  EXPECT_TRUE(eventually([&] { return !published.states().empty(); }));
  EXPECT_EQ(published.states(), std::vector<std::string>{"idle"});
  EXPECT_TRUE(std::holds_alternative<Idle>(manager->snapshot().state));
  // The loop reads the flag only after a tick, so the clock is advanced once more to let it see
  // it.
  host->quit();
  monitor_clock->advance(kHealthTick);
  health.stop();
}

TEST_F(MonitorsTest, WakeNeedsAGapOfSixtySeconds) {
  connect(ConnectMode::kSystemProxy);
  start_wake();
  tick_after(std::chrono::seconds(59));
  // A loop that sleeps again has finished the 59-second tick; otherwise the missing log line could
  // just mean it had not run yet.
  ASSERT_TRUE(monitor_clock->wait_for_sleepers(1));
  EXPECT_EQ(log.text().find("唤醒探活：开始"), std::string::npos);
  tick_after(std::chrono::seconds(60));
  EXPECT_TRUE(
      eventually([&] { return log.text().find("唤醒探活：节点正常") != std::string::npos; }));
  EXPECT_NE(log.text().find("INFO zorv_cli_lib::wake 唤醒探活：开始"), std::string::npos);
}

TEST_F(MonitorsTest, WakeSwitchesAwayFromADeadNode) {
  connect(ConnectMode::kSystemProxy);
  // Changed after the connect, which ran with every node answering. The entry for hk takes
  // precedence over "*", so jp still answers.
  set_core_knobs({{"delay", {{"hk", "fail"}, {"*", 30}}}});
  start_wake();
  tick_after(std::chrono::seconds(61));
  // hk fails all three attempts, so the probe goes through its 4 s and 10 s pauses on the pumped
  // clock; the longer limit leaves room for that.
  EXPECT_TRUE(
      eventually([&] { return log.text().find("唤醒探活：已自动切换节点") != std::string::npos; },
                 std::chrono::seconds(60)));
  EXPECT_EQ(std::get<Connected>(manager->snapshot().state).node, "jp");
}

TEST_F(MonitorsTest, WakeWithNoAnsweringNodeDisconnectsAndReports) {
  connect(ConnectMode::kSystemProxy);
  set_core_knobs({{"delay", {{"*", "fail"}}}});
  start_wake();
  tick_after(std::chrono::seconds(90));
  // on_wake reports after the disconnect has returned, so once the event is there, the state, core
  // and proxy can be checked without further waiting.
  ASSERT_TRUE(eventually([&] { return !host->events().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(
      host->events(),
      std::vector<std::string>{
          R"(action-error {"code":"WAKE_UNREACHABLE","message":"唤醒后所有节点都不可用，已断开","reason":"","hint":"检查网络或换个节点后再连接。"})"});
  EXPECT_TRUE(std::holds_alternative<Idle>(manager->snapshot().state));
  EXPECT_FALSE(core->is_alive());
  EXPECT_EQ(wifi_web()["enabled"], false);
}

TEST_F(MonitorsTest, WakeReconnectsWhenTheCoreIsGone) {
  connect(ConnectMode::kSystemProxy);
  auto old_pid = std::get<Connected>(manager->snapshot().state).pid;
  // SIGKILL cannot be caught, so the core gets no chance to shut down in order and the manager
  // still holds the connection when the wake loop starts.
  ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGKILL), 0);
  start_wake();
  tick_after(std::chrono::seconds(61));
  EXPECT_TRUE(eventually([&] { return log.text().find("唤醒探活：已重连") != std::string::npos; },
                         std::chrono::seconds(60)));
  // The counter goes up before the connect begins, and the awaited log line comes after it ends,
  // so the value is settled here.
  EXPECT_EQ(host->reconnects(), 1);
  auto state = manager->snapshot().state;
  ASSERT_TRUE(std::holds_alternative<Connected>(state));
  // A different pid shows that a new core was started, not that the old state was merely kept.
  EXPECT_NE(std::get<Connected>(state).pid, old_pid);
  EXPECT_NE(log.text().find("WARN zorv_cli_lib::wake 唤醒探活：内核已退出，尝试重连"),
            std::string::npos);
}

TEST_F(MonitorsTest, WakeWhileIdleDoesNothing) {
  host = std::make_shared<FakeHost>(manager, raw, ConnectMode::kSystemProxy);
  start_wake();
  tick_after(std::chrono::seconds(120));
  ASSERT_TRUE(monitor_clock->wait_for_sleepers(1));
  // Searches for the prefix shared by the wake messages, so even a start line would fail the test.
  EXPECT_EQ(log.text().find("唤醒"), std::string::npos);
}

}  // namespace
}  // namespace zorv_cli_lib::connection::testing
