// What the stand-ins cost on their own, so that they never dominate what the application is
// measured by: the start of a tool simulator (against /bin/true, the floor of any process
// start here), and how often the stub core and the launchd stand-in's daemon wake up while
// they have nothing to do (context switches of all their threads over a few seconds).
//
//   zorv-bench-standins [RUNS]      (run from the build folder; default 200 starts each)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text_util.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct StartCost {
  double wall_ms;  // median: the machine's load shows here
  double cpu_ms;   // mean processor time of the child
};

// What one start-to-exit of `argv` costs.
StartCost start_cost(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  const double cpu_before = children_cpu_ms();
  for (int i = 0; i < runs; ++i) {
    base::Command command{.argv = argv, .out = base::Stdio::null(), .err = base::Stdio::null()};
    const auto begin = Clock::now();
    auto done = base::run(command, 10s);
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), done.error().message.c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  return {median(times), (children_cpu_ms() - cpu_before) / runs};
}

// Context switches of every thread of `pid` so far.
std::uint64_t switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto status = base::read_file(task.path() / "status");
    if (!status) continue;
    for (auto line : base::text::lines_of(*status)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(std::string(line.substr(line.find(':') + 1)).c_str(), nullptr, 10);
      }
    }
  }
  return total;
}

double wakeups_per_second(pid_t pid) {
  const auto before = switches(pid);
  std::this_thread::sleep_for(3s);
  return static_cast<double>(switches(pid) - before) / 3.0;
}

void stop(base::Child& child) {
  (void)child.kill(SIGTERM);
  for (int i = 0; i < 100; ++i) {
    auto done = child.try_wait();
    if (!done || *done) return;
    std::this_thread::sleep_for(50ms);
  }
}

int run(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  zorv_sim::testing::SandboxEnv sandbox;
  const fs::path& root = sandbox.root();

  const std::vector<std::pair<const char*, std::vector<std::string>>> programs = {
      {"/bin/true", {"/bin/true"}},
      {"networksetup -getwebproxy Wi-Fi",
       {(root / "usr/sbin/networksetup").string(), "-getwebproxy", "Wi-Fi"}},
      {"launchctl print system/...",
       {(root / "bin/launchctl").string(), "print", "system/com.zorv.cli.helper"}},
  };
  std::printf("start to exit, %d runs each: median wall time, mean processor time\n", runs);
  for (const auto& [name, argv] : programs) {
    const StartCost cost = start_cost(argv, runs);
    std::printf("  %-34s %6.2f ms %6.2f ms\n", name, cost.wall_ms, cost.cpu_ms);
  }

  // The stub core with a controller, asked once over a connection the client keeps open.
  const int port = zorv_sim::testing::unused_port();
  const base::json config = {
      {"experimental",
       {{"clash_api", {{"external_controller", fmt::format("127.0.0.1:{}", port)}}}}},
      {"outbounds", base::json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
  (void)base::write_file(root / "bench-core.json", config.dump());
  auto core = base::Child::spawn(base::Command{
      .argv = {sandbox.stub_core().string(), "run", "-c", (root / "bench-core.json").string()},
      .out = base::Stdio::null(),
      .err = base::Stdio::null()});
  if (!core) {
    std::fprintf(stderr, "stub core: %s\n", core.error().message.c_str());
    return 1;
  }
  std::optional<httplib::Client> client;
  for (int i = 0; i < 200; ++i) {
    client.emplace("127.0.0.1", port);
    client->set_keep_alive(true);
    if (auto answer = client->Get("/version"); answer && answer->status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("idle wake-ups a second:\n");
  std::printf("  stub core, after one kept-alive request   %6.1f\n",
              wakeups_per_second(core->pid()));
  client.reset();
  stop(*core);

  // The launchd stand-in's daemon of this sandbox, with no job loaded.
  std::error_code ec;
  const fs::path sim = fs::read_symlink(root / "usr/sbin/networksetup", ec);
  auto launchd = base::Child::spawn(base::Command{.argv = {sim.string(), "zorv-launchd", "daemon"},
                                                  .out = base::Stdio::null(),
                                                  .err = base::Stdio::null()});
  if (!launchd) {
    std::fprintf(stderr, "launchd stand-in: %s\n", launchd.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  std::printf("  launchd stand-in daemon, no job         %6.1f\n",
              wakeups_per_second(launchd->pid()));
  stop(*launchd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A library that throws (JSON, file system, allocation) ends the run like any failure above.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zorv-bench-standins: %s\n", error.what());
    return 1;
  }
}
