/*
 * Runs the idle watchdog and the lease-loss check in fake time and checks whether, when and with
 * what status they call their exit function. The fixture gives the `Supervisor` a `SteppedClock`;
 * a test sets up leases or requests, spawns the watchdog thread, and then moves time with step(),
 * which pairs each jump with one finished sleep. The recorded exit arrives on the watchdog's
 * thread, so the fixture guards it with a mutex and a condition variable. Waits in real time are
 * bounded so that a stuck thread fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "base/testing/fake_clock.h"
#include "base/testing/no_threads.h"
#include "helper/identity_install.h"
#include "helper/startup.h"
#include "helper/supervisor.h"
#include "helper/testing/fake_dns.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {

namespace testing {
// What only a start does, done by the test while it holds the start lock itself.
struct SupervisorPeer {
  // Raises the count directly, without the start lock, because the calling test already holds that
  // lock.
  static void count_start(Supervisor& supervisor) { supervisor.m_start_count.fetch_add(1); }
};
}  // namespace testing

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

// A fake clock that counts finished sleeps, so that a test knows a woken watchdog has run its
// round before it moves time on again.
class SteppedClock final : public base::Clock {
 public:
  SteadyTime now() override { return m_fake.now(); }
  WallTime wall_now() override { return m_fake.wall_now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    bool woke = m_fake.sleep_for(d, stop);
    // Taken only after the sleep has returned; held during it, this mutex would keep step() from
    // reading the count.
    std::lock_guard lock(m_mutex);
    ++m_woken;
    m_changed.notify_all();
    return woke;
  }
  bool wait_sleeping() { return m_fake.wait_for_sleepers(1); }
  bool sleeping_now() { return m_fake.sleepers() > 0; }
  void advance(std::chrono::nanoseconds d) { m_fake.advance(d); }
  // Moves time by `step` once the watchdog sleeps, and waits until it woke and ran.
  bool step(std::chrono::nanoseconds step) {
    // Time moved before the watchdog sleeps would not shorten its next sleep, so the jump waits
    // for a sleeper.
    if (!m_fake.wait_for_sleepers(1)) return false;
    std::unique_lock lock(m_mutex);
    // Read before time moves, so that a thread that wakes at once is still noticed: with 4 here,
    // the wait ends at 5.
    const std::size_t before = m_woken;
    lock.unlock();
    m_fake.advance(step);
    lock.lock();
    // The count rises as the sleep returns, so the round that follows may still be running when
    // this does. Tests that need its outcome wait for that as well.
    return m_changed.wait_for(lock, 10s, [&] { return m_woken > before; });
  }

 private:
  base::FakeClock m_fake;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_woken = 0;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    fs::create_directories(sandbox.root() / "support");
    // Two start stamps; the idle test expects its exit to leave just the "1".
    EXPECT_TRUE(
        base::write_file(sandbox.root() / "support/helper-starts", "1\n2", 0644).has_value());
    SupervisorEnv env;
    env.support_dir = sandbox.root() / "support";
    env.clock = clock;
    env.users = [](uid_t) { return std::optional<UserEntry>(); };
    env.dns = std::make_shared<testing::FakeDns>();
    supervisor = std::make_shared<Supervisor>(std::move(env));
  }
  // Stands in for the process exit: it records the status and the fake time, then returns, so the
  // test process lives on.
  ExitFn record_exit() {
    return [this](int status) {
      std::lock_guard lock(mutex);
      exit_status = status;
      exit_at = clock->now();
      changed.notify_all();
    };
  }
  bool exited() {
    std::lock_guard lock(mutex);
    return exit_status.has_value();
  }
  bool wait_exit() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return exit_status.has_value(); });
  }

  zorv_sim::testing::SandboxEnv sandbox;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::shared_ptr<Supervisor> supervisor;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> exit_status;
  base::Clock::SteadyTime exit_at;
};

TEST_F(WatchdogTest, IdleExitComesBetween600And630SecondsAfterTheLastRequest) {
  clock->advance(10s);
  supervisor->touch_request();  // the last request, 10 s in
  const auto last = clock->now();
  spawn_idle_watchdog(supervisor, record_exit());
  // 30 steps of 30 s make 900 s, well past the latest allowed exit at 630 s, so a watchdog that
  // never exits ends the loop and fails in wait_exit.
  for (int i = 0; i < 30 && !exited(); ++i) {
    ASSERT_TRUE(clock->step(30s));
    // The round either ends in the exit or in the next sleep.
    for (int spin = 0; spin < 10000 && !exited() && !clock->sleeping_now(); ++spin) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(wait_exit());
  EXPECT_EQ(exit_status, 0);
  EXPECT_GE(exit_at - last, 600s);
  EXPECT_LE(exit_at - last, 630s);
  EXPECT_EQ(*base::read_file(sandbox.root() / "support/helper-starts"), "1") << "one stamp removed";
}

TEST_F(WatchdogTest, AWatchdogWithoutAThreadStopsTheHelperThroughItsExit) {
  // In this style the child runs the test binary afresh up to the death test, instead of carrying
  // on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The helper's exit puts the system DNS back before the process ends.
  const ExitFn exit = [this](int status) {
    // The expected output needs this line after the spawn failure message, which shows that the
    // failure went through the given exit function.
    std::fputs("DNS put back\n", stderr);
    sandbox.exit_child(status);
  };
  // The child leaves with 2 if threads could not be ruled out and with 0 if the spawn returned, so
  // neither can pass for the thread failure status.
  EXPECT_EXIT(
      {
        if (!base::testing::leave_no_room_for_threads()) sandbox.exit_child(2);
        spawn_idle_watchdog(supervisor, exit);
        sandbox.exit_child(0);
      },
      ::testing::ExitedWithCode(kThreadFailureStatus), "failed to spawn thread\nDNS put back");
  EXPECT_EXIT(
      {
        if (!base::testing::leave_no_room_for_threads()) sandbox.exit_child(2);
        spawn_lease_loss_check(supervisor, 0, exit);
        sandbox.exit_child(0);
      },
      ::testing::ExitedWithCode(kThreadFailureStatus), "failed to spawn thread\nDNS put back");
}

TEST_F(WatchdogTest, ALeaseKeepsTheHelperAlive) {
  supervisor->take_lease(1);
  spawn_idle_watchdog(supervisor, record_exit());
  // 25 * 30 s = 750 s, longer than the 630 s within which an idle helper without a lease would
  // have gone.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(clock->step(30s));
  EXPECT_FALSE(exited());
}

TEST_F(WatchdogTest, LostLeaseExitsAfterTheGrace) {
  supervisor->take_lease(1);
  ASSERT_TRUE(supervisor->release_lease(1));
  // The start count is passed as it stands now; no start follows, so the loss holds and the exit
  // comes after the 20 s grace.
  spawn_lease_loss_check(supervisor, supervisor->start_count(), record_exit());
  ASSERT_TRUE(clock->step(20s));
  ASSERT_TRUE(wait_exit());
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(supervisor->lease_lost());
}

TEST_F(WatchdogTest, ANewLeaseWithinTheGraceCancelsTheExit) {
  supervisor->take_lease(1);
  ASSERT_TRUE(supervisor->release_lease(1));
  spawn_lease_loss_check(supervisor, supervisor->start_count(), record_exit());
  // The check must already be asleep in its grace, or the new lease would come before the grace
  // rather than within it.
  ASSERT_TRUE(clock->wait_sleeping());
  supervisor->take_lease(2);
  EXPECT_FALSE(supervisor->lease_lost()) << "a new lease clears the flag";
  ASSERT_TRUE(clock->step(20s));
  EXPECT_FALSE(exited());
}

TEST_F(WatchdogTest, LeaseLossWaitsForAStartInFlight) {
  // No lease was taken, so there is none to release and the answer is false.
  ASSERT_TRUE(supervisor->release_lease(1) == false);
  std::unique_lock start(supervisor->start_lock());
  spawn_lease_loss_check(supervisor, supervisor->start_count(), record_exit());
  ASSERT_TRUE(clock->step(20s));
  ASSERT_TRUE(clock->step(20s));
  // Sleeping again after the grace has passed shows that the check is waiting for the start lock
  // and has not ended.
  ASSERT_TRUE(clock->wait_sleeping());
  EXPECT_FALSE(exited()) << "the start lock is held";
  // Counted while the lock is still held, so the check cannot get the lock and still see the old
  // count.
  testing::SupervisorPeer::count_start(*supervisor);  // that start happened
  start.unlock();
  ASSERT_TRUE(clock->step(20s));
  // The woken check clears the flag and ends without an exit.
  for (int spin = 0; spin < 10000 && supervisor->lease_lost(); ++spin) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(supervisor->lease_lost());
  EXPECT_FALSE(exited());
}

}  // namespace
}  // namespace zorv_tun::helper::macos
