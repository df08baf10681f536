/*
 * Starts the helper in a fixed order and then serves on the calling thread until something ends
 * the process. The trust root and the crash-loop guard come first, then one shared Supervisor is
 * built and swept before any other thread can use it. Background threads stage the rules, prewarm
 * the runtime and wait for a signal, while the watchdog is started just before serving. They all
 * share one exit function, so each way out closes the same gate and restores DNS before the
 * process ends.
 */
#include "helper/run.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/sandbox.h"
#include "helper/listener.h"
#include "helper/signing.h"
#include "helper/startup.h"
#include "helper/user_logs.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The one thing the signal handler and the watching thread share.
std::atomic<bool> g_shutdown{false};

// Just sets the flag, since a handler may not lock, allocate or log; the real shutdown runs on the
// watching thread.
void on_signal(int) { g_shutdown.exchange(true); }

// Scales now() up and sleeps down by the same factor, so both agree: at scale 60 a 10-minute wait
// takes 10 real seconds, in which now() moves on by 10 minutes. The scale must be above zero. Wall
// time stays real.
class ScaledClock final : public base::Clock {
 public:
  explicit ScaledClock(double scale) : m_scale(scale), m_origin(std::chrono::steady_clock::now()) {}
  SteadyTime now() override {
    const auto real = std::chrono::steady_clock::now() - m_origin;
    // Multiplying by a double gives a duration counted in doubles, hence the cast back to whole
    // clock ticks.
    return m_origin + duration_cast<steady_clock::duration>(real * m_scale);
  }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    return base::real_clock()->sleep_for(duration_cast<nanoseconds>(duration / m_scale), stop);
  }

 private:
  double m_scale;
  SteadyTime m_origin;
};

}  // namespace

std::shared_ptr<base::Clock> scaled_clock(double scale) {
  return std::make_shared<ScaledClock>(scale);
}

void run(const RunOptions& options) {
  // Ends directly, without the exit function below, because nothing has been opened or changed
  // yet.
  if (::geteuid() != 0) {
    log_line("必须以 root 运行");
    std::fflush(stderr);
    ::_exit(1);
  }
  std::shared_ptr<DnsOps> dns = options.dns;
  auto gate = std::make_shared<ExitGate>();
  // Every exit from here on takes no further connection and puts the system DNS back first.
  // The process ends with _exit so that no static destructor runs under the feet of the
  // threads still serving.
  ExitFn exit = [dns, gate](int status) {
    gate->close();
    dns->restore_at_exit();
    // _exit does not flush the C streams, so the last log lines would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
  };

  const auto identity = *zorv_tun::identity::try_identity();
  const fs::path support = base::sandbox::system_path(identity.support_dir);
  const fs::path library = base::sandbox::system_path("/Library");
  // Comes before the start count and the Supervisor, because both work inside the support folder.
  if (auto prepared = prepare_trust_root(library, support); !prepared) {
    log_line(fmt::format("信任根校验失败：{}", prepared.error()));
    exit(2);
  }

  const auto wall = options.clock->wall_now().time_since_epoch();
  // A clock set before 1970 counts as 0; a negative value would turn into a huge unsigned one.
  const std::uint64_t now = wall.count() < 0 ? 0 : duration_cast<seconds>(wall).count();
  if (crash_loop_tripped_now(support, now)) {
    log_line("10 分钟内第 3 次启动，正常退出以打断崩溃循环");
    exit(0);
  }

  ServeOptions serve_options{self_cdhash(), exit, gate};

  SupervisorEnv env;
  env.support_dir = support;
  env.library_root = library;
  env.applications = base::sandbox::system_path("/Applications");
  env.exe_path = current_exe;
  env.clock = options.clock;
  env.watch_clock = options.watch_clock;
  env.users = system_user_lookup;
  env.dns = dns;
  env.requirement_check = static_requirement_check;
  auto supervisor = std::make_shared<Supervisor>(std::move(env));

  auto t = options.clock->now();
  // Runs to its end here, before the staging threads and before any request, so it cannot collide
  // with a new start.
  supervisor->sweep_stale();
  supervisor->note(fmt::format("启动 sweep={}ms",
                               duration_cast<milliseconds>(options.clock->now() - t).count()));

  // On its own thread so that unpacking does not delay serving. Failures are recorded as well as
  // successes.
  spawn_or_stop(
      [supervisor] {
        const auto began = supervisor->clock().now();
        auto result = supervisor->ensure_rules_staged();
        supervisor->record_rules(result,
                                 duration_cast<milliseconds>(supervisor->clock().now() - began));
      },
      exit);
  // Success leaves the path cached in the Supervisor, so a later start needs just the quick seal
  // check. Failure is not fatal, since the next call to resolve_runtime does the whole work again.
  spawn_or_stop(
      [supervisor] {
        const auto began = supervisor->clock().now();
        auto resolved = supervisor->resolve_runtime();
        const auto took = duration_cast<milliseconds>(supervisor->clock().now() - began).count();
        if (resolved) {
          supervisor->note(fmt::format("运行时预热完成 耗时={}ms", took));
        } else {
          supervisor->note(
              fmt::format("运行时预热失败（连接时会重新校验）：{}", resolved.error().message));
        }
      },
      exit);

  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // Polls every 200 ms. A signal that arrives before this thread runs is not lost, because the
  // flag stays set.
  spawn_or_stop(
      [supervisor, exit] {
        while (!g_shutdown.load()) std::this_thread::sleep_for(milliseconds(200));
        supervisor->request_stop();
        // A start under way records its core only after it has spawned it. It sees the stop
        // at its next step and ends that core itself, so it is let finish; the lock is then
        // kept, so that no later start spawns a core this exit would leave running.
        std::unique_lock starting(supervisor->start_lock(), std::try_to_lock);
        // Tried without waiting first, so that the note appears only when a start is really being
        // waited for.
        if (!starting.owns_lock()) {
          supervisor->note("收到终止信号，等待进行中的 start 结束");
          starting.lock();
        }
        supervisor->stop_child("external");
        // Must come before exit, which does not return.
        clear_start_record(supervisor->support_dir());
        exit(0);
      },
      exit);

  spawn_idle_watchdog(supervisor, exit);
  // run is declared as not returning, so serve must end through the exit function and not come
  // back.
  serve(supervisor, serve_options);
}

}  // namespace zorv_tun::helper::macos
