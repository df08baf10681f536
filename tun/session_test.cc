// The tunnel session's races against a scripted backend, on a driven clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "tun/session_xpc.h"

namespace zorv_tun::session {
namespace {

using namespace std::chrono_literals;
using backend::StartReply;
using backend::TunError;
using backend::TunErrorCode;
using backend::TunResult;
using backend::TunSnapshot;
using privilege::HelperStatus;

// The answer that ends a tunnel with the reason "helper_shutting_down", in contrast to a plain
// kTimeout, which leaves the tunnel recorded.
TunError shutting_down() {
  return TunError{"presence 租约已断开", base::ordered_json{{"wire_code", "precondition_failed"}},
                  TunErrorCode::kTunStartFailed};
}

// A backend whose answers are set by the test and whose calls are counted. start can be held open,
// which lets a test act while a launch is still waiting for its reply. One mutex guards the
// counters and the hold flag.
class ScriptedBackend final : public backend::TunBackend {
 public:
  TunResult<HelperStatus> availability() override { return HelperStatus::kEnabled; }
  TunResult<HelperStatus> ensure_available() override { return HelperStatus::kEnabled; }
  TunResult<StartReply> start(const std::string&) override {
    std::unique_lock lock(m_mutex);
    // Counted before the wait, so wait_for_starts returns while the call is still held. The wait
    // gives up the mutex, so other backend calls and a second start can get in.
    ++starts;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !hold_start; });
    // The pid is taken after the hold ends, so two held starts may receive 100 and 101 in either
    // order. Tests that launch one after the other can rely on 100 for the first and 101 for the
    // second.
    return StartReply{next_pid++, {"127.0.0.1:9090", "secret"}, "2026-01-01T00:00:00Z", true, {}};
  }
  TunResult<void> stop_with_deadline(std::chrono::milliseconds) override {
    std::lock_guard lock(m_mutex);
    ++stops;
    if (stop_error) return base::fail(*stop_error);
    return {};
  }
  TunResult<TunSnapshot> status() override {
    std::lock_guard lock(m_mutex);
    ++statuses;
    return status_answer;
  }
  void release_start() {
    std::lock_guard lock(m_mutex);
    hold_start = false;
    // Wakes all waiters because held starts and wait_for_starts share one condition variable.
    m_changed.notify_all();
  }
  void wait_for_starts(int count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return starts >= count; });
  }
  // Reads a counter under the mutex, as launches may still be running on other threads.
  int count(int ScriptedBackend::*field) {
    std::lock_guard lock(m_mutex);
    return this->*field;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool hold_start = false;
  std::uint32_t next_pid = 100;
  int starts = 0;
  int stops = 0;
  int statuses = 0;
  std::optional<TunError> stop_error;
  TunResult<TunSnapshot> status_answer = TunSnapshot{};
};

// Wires a session to the scripted backend and a clock that moves when the test advances it, and
// records each reported tunnel end as text such as "runtime_exited 100".
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    session = XpcTunSession::with_backend(backend, "smappservice", clock);
    session->set_state_observer(
        [this](const TunState& old_state, const TunState& now, std::string_view reason) {
          // The observer runs on whichever thread asked for the status, so the list needs its own
          // lock.
          std::lock_guard lock(mutex);
          // Reading the old pid relies on the observer being called for tunnels that were
          // connected. The suffix would make a comparison fail if the new state were connected
          // too.
          ends.push_back(std::string(reason) + " " + std::to_string(*old_state.pid) +
                         (now.is_connected() ? " connected" : ""));
        });
  }
  void connect() {
    auto slot = session->begin_launch("p1");
    auto started = session->launch_registered(slot, "{}", TunLaunchMeta{"p1", "Home", "hk"});
    ASSERT_TRUE(started) << started.error().message;
  }
  std::vector<std::string> observed() {
    std::lock_guard lock(mutex);
    return ends;
  }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<XpcTunSession> session;
  std::mutex mutex;
  std::vector<std::string> ends;
};

TEST_F(SessionTest, StatusIsCachedForFiveSeconds) {
  connect();
  EXPECT_EQ(session->status(), TunState::connected(100));
  // At 4.9 s the launch's own result still answers, so the helper has not been asked once.
  clock->advance(4900ms);
  EXPECT_EQ(session->status(), TunState::connected(100));
  EXPECT_EQ(backend->count(&ScriptedBackend::statuses), 0);
  // Brings the total to 5.1 s, just past the cache's five seconds, so the next status call has to
  // ask the backend.
  clock->advance(200ms);
  backend->status_answer = base::fail(TunError::make(TunErrorCode::kTimeout, "slow"));
  EXPECT_EQ(session->status(), TunState::connected(100)) << "a local failure keeps the tunnel";
  EXPECT_EQ(backend->count(&ScriptedBackend::statuses), 1);
  EXPECT_TRUE(observed().empty());
}

// A tunnel end forgets the old tunnel's record in one step, never a launch that committed
// while the end was being handled. The end's log line is written between the two, so the
// test launches from the log.
TEST_F(SessionTest, ATunnelEndKeepsALaunchThatCommittedMeanwhile) {
  connect();
  clock->advance(6s);
  backend->status_answer = TunSnapshot{};  // no core runs
  bool relaunched = false;
  // The sink runs inside status(), on the same thread, which puts the second launch exactly
  // between noticing the end and finishing its handling. The flag keeps it to one launch, and a
  // session lock held while logging could block it here.
  auto previous =
      base::log::set_sink([&](base::log::Level, std::string_view, std::string_view message) {
        if (relaunched || message.find("运行时已退出") == std::string_view::npos) return;
        relaunched = true;
        auto slot = session->begin_launch("p2");
        EXPECT_TRUE(session->launch_registered(slot, "{}", TunLaunchMeta{"p2", "Office", "jp"}));
      });
  // Reports the end this call handled, although the tunnel with pid 101 is already recorded by the
  // time it returns.
  EXPECT_EQ(session->status(), TunState::not_connected());
  // The sink captures locals of this test by reference, so it must be removed before they go out
  // of scope.
  base::log::set_sink(previous);

  ASSERT_TRUE(relaunched);
  // 101 is the second start's pid. The record, its metadata and its DNS state must all belong to
  // the new launch, while the observer hears of 100 alone.
  EXPECT_EQ(session->status_cached(), TunState::connected(101));
  ASSERT_TRUE(session->meta());
  EXPECT_EQ(session->meta()->config_id, "p2");
  EXPECT_TRUE(session->dns());
  EXPECT_EQ(observed(), std::vector<std::string>{"runtime_exited 100"});
}

TEST_F(SessionTest, EachTunnelEndIsObservedOnce) {
  connect();
  clock->advance(6s);
  backend->status_answer = TunSnapshot{};  // no core runs
  std::vector<std::future<TunState>> checks;
  checks.reserve(4);
  // The clock stands still during these calls, so once one check has asked the helper, its answer
  // stays fresh for the others.
  for (int i = 0; i < 4; ++i) {
    checks.push_back(std::async(std::launch::async, [&] { return session->status(); }));
  }
  // Checks that find the last probe fresh answer from the cache; the one that asks the
  // helper ends the tunnel, and the end is reported once.
  for (auto& check : checks) check.get();
  EXPECT_FALSE(session->status_cached().is_connected());
  EXPECT_EQ(observed(), std::vector<std::string>{"runtime_exited 100"});

  connect();
  clock->advance(6s);
  backend->status_answer = base::fail(shutting_down());
  EXPECT_FALSE(session->status().is_connected());
  // The second connect received pid 101, which shows that this entry belongs to the new tunnel and
  // not to a repeat of the first end.
  EXPECT_EQ(observed().back(), "helper_shutting_down 101");
  EXPECT_EQ(observed().size(), 2u);
}

TEST_F(SessionTest, ADropDuringStopNotifiesNoOne) {
  connect();
  clock->advance(6s);
  backend->status_answer = base::fail(shutting_down());
  backend->stop_error = TunError::make(TunErrorCode::kTimeout, "slow");
  // The stop fails, so the tunnel is still recorded for the status check that follows it.
  EXPECT_FALSE(session->stop_with_deadline(10s));
  EXPECT_TRUE(session->status_cached().is_connected());
  backend->stop_error.reset();
  ASSERT_TRUE(session->stop_with_deadline(10s));
  EXPECT_FALSE(session->status_cached().is_connected());
  // The successful stop clears the record itself, so no end is left for a status check to discover
  // and report.
  EXPECT_TRUE(observed().empty());
}

TEST_F(SessionTest, ASupersededLaunchIsNotCommittedNorStopped) {
  // Set before either thread exists; both starts then stay open until release_start.
  backend->hold_start = true;
  auto older = std::async(std::launch::async, [&] {
    auto slot = session->begin_launch("old");
    return session->launch_registered(slot, "{}", TunLaunchMeta{"old"});
  });
  // Ensures the older attempt has its generation and is inside start before the newer one begins;
  // otherwise the two could swap roles.
  backend->wait_for_starts(1);
  auto newer = std::async(std::launch::async, [&] {
    auto slot = session->begin_launch("new");
    return session->launch_registered(slot, "{}", TunLaunchMeta{"new"});
  });
  backend->wait_for_starts(2);
  backend->release_start();
  auto old_result = older.get();
  auto new_result = newer.get();
  ASSERT_TRUE(new_result);
  ASSERT_FALSE(old_result);
  EXPECT_EQ(old_result.error().code, TunErrorCode::kCancelled);
  EXPECT_EQ(old_result.error().message, "这次连接已被新的操作取消");
  // Stopping here would hit the tunnel that the newer launch has just started.
  EXPECT_EQ(backend->count(&ScriptedBackend::stops), 0) << "the newer start replaces the core";
  EXPECT_EQ(session->meta()->config_id, "new");
  // The newer attempt ended by committing, and dropping the older slot must not have disturbed it.
  EXPECT_FALSE(session->is_launching());
}

TEST_F(SessionTest, ACancelDuringStartStopsTheNewCore) {
  backend->hold_start = true;
  auto launch = std::async(std::launch::async, [&] {
    auto slot = session->begin_launch("p1");
    return session->launch_registered(slot, "{}", TunLaunchMeta{"p1"});
  });
  backend->wait_for_starts(1);
  // Cancels while the start is on its way. No newer launch will replace the core that this start
  // brings up, so the session has to stop it, hence one stop below against none for a superseded
  // launch.
  EXPECT_TRUE(session->cancel_launch());
  backend->release_start();
  auto result = launch.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, TunErrorCode::kCancelled);
  EXPECT_EQ(backend->count(&ScriptedBackend::stops), 1);
  EXPECT_FALSE(session->status_cached().is_connected());

  // Here the cancel comes before launch_registered, so the attempt is refused up front and the
  // start count stays at the 1 from the first half.
  auto slot = session->begin_launch("p2");
  session->cancel_launch();
  auto refused = session->launch_registered(slot, "{}", TunLaunchMeta{"p2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(backend->count(&ScriptedBackend::starts), 1) << "a cancelled slot sends nothing";
}

TEST_F(SessionTest, AdoptionIsProbedOnce) {
  EXPECT_FALSE(session->status().is_connected());
  EXPECT_FALSE(session->status().is_connected());
  // The first call looked for a tunnel to adopt and found none; the second does not ask again.
  EXPECT_EQ(backend->count(&ScriptedBackend::statuses), 1);

  // A new session is needed because the first has already used its probe. It never launched
  // anything, so the pid, controller and start time it reports come from the snapshot.
  auto adopting = XpcTunSession::with_backend(backend, "smappservice", clock);
  TunSnapshot running;
  running.running = true;
  running.pid = 77;
  running.api = backend::ClashApi{"127.0.0.1:9", "s"};
  running.since = "2026-01-01T00:00:00Z";
  backend->status_answer = running;
  EXPECT_EQ(adopting->status(), TunState::connected(77));
  EXPECT_EQ(adopting->clash_api()->address, "127.0.0.1:9");
  EXPECT_EQ(adopting->connected_since(), "2026-01-01T00:00:00Z");
}

TEST_F(SessionTest, StopWithoutAnyTunnelWhenTheHelperIsMissing) {
  // With no tunnel recorded, a missing helper has nothing to stop and the call succeeds. Once
  // connect has recorded one, the same error must surface, since the session cannot tell that the
  // tunnel is gone.
  backend->stop_error = TunError::make(TunErrorCode::kHelperMissing, "no helper");
  EXPECT_TRUE(session->stop_with_deadline(10s));
  connect();
  EXPECT_FALSE(session->stop_with_deadline(10s)) << "a recorded tunnel is not forgotten";
  EXPECT_TRUE(session->status_cached().is_connected());
}

}  // namespace
}  // namespace zorv_tun::session
