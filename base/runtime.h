// The task runtime: a clock that tests can replace, cancellable sleeps, a task pool for
// short work, a growing blocking pool for work that waits on children, tools or the network,
// and a one-permit lock whose guard may be released on any thread. All types here are
// thread-safe; pools are owned by whoever builds them (main.cc or a test) and outlive every
// task they run. `Runtime::run_blocking` and `result_of` are where an exception of blocking
// work becomes a `Result`: nothing else catches one on its way back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base {

// The error text of a job that threw something other than a std::exception, where the caller
// names none of its own.
inline constexpr std::string_view kUnknownException = "unknown exception";

// The text of the exception `failure` holds: its what() for a std::exception, else `unknown`.
std::string exception_text(const std::exception_ptr& failure, std::string_view unknown);

// Calls `job` on this thread and yields what it returns, or the text of the exception it ended
// with as the error. A job that returns a Result keeps its own error inside.
template <typename F>
auto result_of(F&& job, std::string_view unknown = kUnknownException)
    -> Result<std::invoke_result_t<F&>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    return fail(exception_text(std::current_exception(), unknown));
  }
}

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime now() = 0;
  virtual WallTime wall_now() = 0;
  // Sleeps for `duration` or until `stop` is requested; false when stopped early.
  virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) = 0;
};

// The process's real clocks; one shared instance.
std::shared_ptr<Clock> real_clock();

// `when` (to the second) as the machine's local calendar time, in the time zone in force now:
// a machine that moved to another zone while the process ran is followed.
std::tm local_tm(Clock::WallTime when);

// Sleeps on `clock` in real terms, for code that has no clock of its own.
bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop = {});

// A pool of threads running queued jobs in order of submission. With `Growth::kOnDemand`
// a new thread is started whenever every thread is busy (up to `max_threads`), so blocking
// jobs never starve one another, and a thread beyond the first `threads` that has waited
// `idle_limit` without a job ends: an idle program keeps no threads that wait for nothing.
class ThreadPool {
 public:
  enum class Growth { kFixed, kOnDemand };
  static constexpr std::chrono::seconds kIdleLimit{10};

  ThreadPool(std::string name, std::size_t threads, Growth growth = Growth::kFixed,
             std::size_t max_threads = 64, std::chrono::milliseconds idle_limit = kIdleLimit);
  ~ThreadPool();  // Runs every queued job, then joins.
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

  // The future carries the job's result, or the exception it ended with.
  template <typename F>
  auto submit(F&& job) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    std::future<R> future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // The threads running now (for tests and benchmarks).
  std::size_t thread_count();

 private:
  void worker();
  void start_thread_locked();
  // Ends the calling thread's place in the pool when more than the kept threads run: it is
  // joined by the next thread started, or by the destructor.
  bool retire_locked();

  std::string m_name;
  Growth m_growth;
  std::size_t m_kept;
  std::size_t m_max_threads;
  std::chrono::milliseconds m_idle_limit;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_jobs;
  std::vector<std::thread> m_threads;
  std::vector<std::thread> m_retired;
  std::size_t m_idle = 0;
  bool m_closing = false;
};

// The application's runtime: a task pool, a blocking pool and the clock every wait uses. Both
// pools start their threads when work comes and end them when it has long stopped coming.
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock = real_clock(), std::size_t task_threads = 0);
  ThreadPool& tasks() { return m_tasks; }
  ThreadPool& blocking() { return m_blocking; }
  Clock& clock() { return *m_clock; }
  std::shared_ptr<Clock> shared_clock() { return m_clock; }

  template <typename F>
  auto spawn_blocking(F&& job) {
    return m_blocking.submit(std::forward<F>(job));
  }
  template <typename F>
  auto spawn(F&& job) {
    return m_tasks.submit(std::forward<F>(job));
  }

  // Runs `job` on the blocking pool and waits for its end: what it returned, or the text of
  // the exception it ended with (`unknown` for one that is not a std::exception).
  template <typename F>
  auto run_blocking(F&& job, std::string_view unknown = kUnknownException)
      -> Result<std::invoke_result_t<std::decay_t<F>>, std::string> {
    auto done = m_blocking.submit(std::forward<F>(job));
    return result_of([&done] { return done.get(); }, unknown);
  }

 private:
  std::shared_ptr<Clock> m_clock;
  ThreadPool m_blocking;
  ThreadPool m_tasks;
};

// A lock with one permit. Unlike std::mutex, its guard may be moved to and released on
// another thread, which an operation that hands its work to a pool needs.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();
    explicit operator bool() const { return m_lock != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : m_lock(lock) {}
    AsyncLock* m_lock = nullptr;
  };

  Guard lock();
  std::optional<Guard> try_lock();
  // Waits until the permit is free or `stop` is requested (then nothing).
  std::optional<Guard> lock(std::stop_token stop);
  bool is_locked();

 private:
  void unlock();

  std::mutex m_mutex;
  std::condition_variable_any m_free;
  bool m_held = false;
};

}  // namespace base
