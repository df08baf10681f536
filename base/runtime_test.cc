#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/testing/fake_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenAdvancedPastItsTime) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(5s));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, StopEndsSleepEarlyAndWallJumpLeavesSteady) {
  FakeClock clock;
  std::stop_source stop;
  std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_for(1h, stop.get_token())); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  sleeper.join();

  auto steady = clock.now();
  auto wall = clock.wall_now();
  clock.jump_wall(90s);
  EXPECT_EQ(clock.now(), steady);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
}

TEST(RealSleep, StopWakesPromptly) {
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] { stop.request_stop(); });
  bool finished = sleep_for(1h, stop.get_token());
  stopper.join();
  EXPECT_FALSE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ThreadPool, OnDemandPoolRunsBlockedJobsSideBySide) {
  // Eight jobs that all wait for each other finish only if the pool grows past its start size.
  ThreadPool pool("test", 1, ThreadPool::Growth::kOnDemand);
  std::latch all(8);
  std::vector<std::future<int>> results;
  results.reserve(8);
  for (int i = 0; i < 8; ++i) {
    results.push_back(pool.submit([&all, i] {
      all.arrive_and_wait();
      return i;
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), i);
}

// Waits, up to a deadline, until the pool runs `count` threads.
bool settles_at(ThreadPool& pool, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ThreadPool, OnDemandThreadsBeyondTheKeptOnesEndWhenIdleAndComeBackForWork) {
  for (std::size_t kept : {0u, 2u}) {
    ThreadPool pool("test", kept, ThreadPool::Growth::kOnDemand, 64, 20ms);
    EXPECT_EQ(pool.thread_count(), kept);
    for (int round = 0; round < 2; ++round) {
      // Six jobs that all run at once need six threads; they are counted while the jobs
      // still hold them, since an idle one may retire as soon as its job ends.
      std::latch running(6);
      std::latch release(1);
      std::vector<std::future<int>> results;
      results.reserve(6);
      for (int i = 0; i < 6; ++i) {
        results.push_back(pool.submit([&running, &release, i] {
          running.count_down();
          release.wait();
          return i;
        }));
      }
      running.wait();
      EXPECT_GE(pool.thread_count(), 6u) << kept;
      release.count_down();
      for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].get(), i) << kept;
      EXPECT_TRUE(settles_at(pool, kept)) << kept << ": " << pool.thread_count();
    }
    // A single job after the others retired still runs.
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
  }
  // A fixed pool keeps its threads however long they wait.
  ThreadPool fixed("test", 2, ThreadPool::Growth::kFixed, 64, 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fixed.thread_count(), 2u);
}

TEST(ThreadPool, ExceptionReachesTheFuture) {
  ThreadPool pool("test", 1);
  auto result = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(result.get(), std::runtime_error);
}

TEST(Runtime, RunBlockingTurnsWhatTheJobThrowsIntoItsText) {
  Runtime runtime;
  auto value = runtime.run_blocking([] { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(runtime.run_blocking([] {}));

  auto thrown = runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "boom");
  auto odd = runtime.run_blocking([] { throw 3; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), kUnknownException);
  auto named = runtime.run_blocking([] { throw 3; }, "the site's own text");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "the site's own text");

  // A job's own failed Result is its value: only what the job threw is the outer error.
  auto inner = runtime.run_blocking(
      []() -> Result<int, std::string> { return fail(std::string("the job's failure")); });
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error(), "the job's failure");
}

TEST(Runtime, ResultOfCallsHereAndCatchesLikeRunBlocking) {
  const auto caller = std::this_thread::get_id();
  auto here = result_of([&] { return std::this_thread::get_id() == caller; });
  ASSERT_TRUE(here);
  EXPECT_TRUE(*here);
  auto thrown = result_of([] { throw std::logic_error("bad"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "bad");
}

TEST(AsyncLock, OnePermitReleasedFromAnotherThread) {
  AsyncLock lock;
  auto guard = lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::thread other([g = std::move(guard)]() mutable { g.release(); });
  other.join();
  auto again = lock.try_lock();
  ASSERT_TRUE(again);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(lock.lock(stop.get_token()));
}

}  // namespace
}  // namespace base
