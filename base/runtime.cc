/*
 * Runs queued jobs on pools of threads and provides a one-permit lock, a real clock and a
 * stoppable sleep. A job goes from post into the pool's deque and is taken by a worker loop, which
 * runs it with the pool's mutex released. That mutex guards the deque, both thread lists, the idle
 * count and the closing flag, and the _locked methods expect it to be held.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>

namespace base {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    return base::sleep_for(duration, stop);
  }
};

}  // namespace

std::string exception_text(const std::exception_ptr& failure, std::string_view unknown) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(unknown);
  }
}

std::shared_ptr<Clock> real_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::tm local_tm(Clock::WallTime when) {
  // Rounds toward the past even before the epoch: -0.5 s becomes -1, not 0.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm local{};
  // localtime_r keeps the zone it first loaded; tzset looks again (a changed TZ, a new
  // /etc/localtime).
  ::tzset();
  ::localtime_r(&seconds, &local);
  return local;
}

bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // wait_for with a stop token wakes early when a stop is requested.
  cv.wait_for(lock, stop, duration, [] { return false; });
  // A stop that comes just after the full wait also yields false, since the token is read last.
  return !stop.stop_requested();
}

ThreadPool::ThreadPool(std::string name, std::size_t threads, Growth growth,
                       std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : m_name(std::move(name)),
      m_growth(growth),
      m_kept(threads),
      m_max_threads(std::max(max_threads, threads)),
      m_idle_limit(idle_limit) {
  std::lock_guard lock(m_mutex);
  for (std::size_t i = 0; i < threads; ++i) start_thread_locked();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
  }
  m_ready.notify_all();
  std::vector<std::thread> threads;
  {
    // The handles are moved out so that the joins run without the mutex, which the workers need to
    // drain the queue.
    std::lock_guard lock(m_mutex);
    threads.swap(m_threads);
    std::move(m_retired.begin(), m_retired.end(), std::back_inserter(threads));
    m_retired.clear();
  }
  for (std::thread& t : threads) t.join();
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

bool ThreadPool::retire_locked() {
  // With 2 kept and 6 running, four idle threads may leave; the next sees 2 and stays.
  if (m_threads.size() <= m_kept) return false;
  const auto self = std::find_if(m_threads.begin(), m_threads.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  if (self == m_threads.end()) return false;
  // A thread cannot join itself, so its handle is parked for another thread to join.
  m_retired.push_back(std::move(*self));
  m_threads.erase(self);
  return true;
}

void ThreadPool::start_thread_locked() {
  // A retired thread has left the lock for good; it only has its return left to make.
  for (std::thread& t : m_retired) t.join();
  m_retired.clear();
  m_threads.emplace_back([this] { worker(); });
  // Linux takes at most 15 characters here and rejects a longer name.
  std::string short_name = m_name.substr(0, 15);
  pthread_setname_np(m_threads.back().native_handle(), short_name.c_str());
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // A notified worker counts as idle until it gets the mutex, so jobs are compared with idle
    // threads: with one idle, a first post starts nothing, and a second before it wakes finds 1 <
    // 2 and starts a thread. At the maximum the job waits in the queue.
    if (m_growth == Growth::kOnDemand && m_idle < m_jobs.size() &&
        m_threads.size() < m_max_threads && !m_closing) {
      start_thread_locked();
    }
  }
  m_ready.notify_one();
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_mutex);
      const auto ready = [&] { return m_closing || !m_jobs.empty(); };
      ++m_idle;
      bool woke = true;
      if (m_growth == Growth::kOnDemand) {
        woke = m_ready.wait_for(lock, m_idle_limit, ready);
      } else {
        m_ready.wait(lock, ready);
      }
      --m_idle;
      if (!woke) {
        if (retire_locked()) return;
        continue;
      }
      if (m_jobs.empty()) return;  // closing and drained
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    // A job given straight to post must not throw, since that would end the process; submit's
    // packaged_task keeps the exception for the future.
    job();
  }
}

// m_tasks is declared last and so destroyed first: tasks still draining can use the blocking pool.
Runtime::Runtime(std::shared_ptr<Clock> clock, std::size_t task_threads)
    : m_clock(std::move(clock)),
      m_blocking("zorv-blocking", 0, ThreadPool::Growth::kOnDemand, 128),
      m_tasks("zorv-tasks", task_threads, ThreadPool::Growth::kOnDemand, 64) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    m_lock = std::exchange(other.m_lock, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  // The pointer is cleared before the unlock, so a second release or the destructor does nothing.
  if (m_lock != nullptr) std::exchange(m_lock, nullptr)->unlock();
}

AsyncLock::Guard AsyncLock::lock() {
  std::unique_lock lock(m_mutex);
  m_free.wait(lock, [&] { return !m_held; });
  m_held = true;
  return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::lock(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  // The predicate decides the result, so a free permit is taken even if stop was already
  // requested.
  if (!m_free.wait(lock, std::move(stop), [&] { return !m_held; })) return std::nullopt;
  m_held = true;
  return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lock(m_mutex);
  if (m_held) return std::nullopt;
  m_held = true;
  return Guard(this);
}

bool AsyncLock::is_locked() {
  std::lock_guard lock(m_mutex);
  return m_held;
}

void AsyncLock::unlock() {
  {
    std::lock_guard lock(m_mutex);
    m_held = false;
  }
  m_free.notify_all();
}

}  // namespace base
