// Connects and disconnects a system-proxy profile against the stub core in a fresh sandbox a
// number of times and prints, per phase, how long the engine's own work takes. The core's
// readiness phase (the core starting up plus the fixed 0.3-s controller polls) is shown
// apart and left out of the engine's total, as the fixed waits are. Each networksetup run is
// a process of its own, so it also prints how many of them a disconnect and the recovery of
// a killed run's system proxy take.
//
//   zorv-bench-engine [ROUNDS]      (run from the build folder; default 10 rounds)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/connection/manager.h"
#include "app/connection/proxy_runtime.h"
#include "app/connection/testing/stub_core.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/runtime.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"
#include "sysproxy/controller.h"
#include "tun/testing/fake_tun.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorv_cli_lib::connection::ConnectionManager;

// Phases that are the core's own start and the fixed waits rather than the engine's work.
constexpr const char* kExcluded = "core readiness";

struct PhaseTimes {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> millis;

  void add(const std::string& phase, double ms) {
    if (!millis.contains(phase)) order.push_back(phase);
    millis[phase].push_back(ms);
  }
};

std::string profile_config() {
  base::json nodes = base::json::array();
  for (const char* tag : {"hk", "jp", "sg"}) {
    nodes.push_back({{"type", "trojan"},
                     {"tag", tag},
                     {"server", "node.example.net"},
                     {"server_port", 443},
                     {"password", "x"}});
  }
  return base::json{{"outbounds", zorv_cli_lib::testing::selector_outbounds(nodes)},
                    {"route", {{"final", "proxy"}}}}
      .dump();
}

// How many networksetup runs the stand-in of this process's sandbox has recorded so far.
std::size_t networksetup_runs() { return zorv_sim::recorded_calls("networksetup").size(); }

std::size_t enabled_services(const zorv_sim::testing::SandboxEnv& sandbox) {
  std::size_t enabled = 0;
  const base::json state = sandbox.state("networksetup");
  for (const auto& service : state["services"]) {
    if (service.value("enabled", true)) ++enabled;
  }
  return enabled;
}

// The networksetup runs of one recovery of a run killed while its system proxy was on: a
// controller of its own applies the proxy and goes away holding it, as a killed application
// leaves its lease on disk with the lock free, and the next start recovers.
std::size_t recovery_runs(const std::filesystem::path& data_dir) {
  using zorv_cli_lib::proxy::ProxyController;
  auto no_guard = []() -> zorv_cli_lib::proxy::ProxyResult<void> { return {}; };
  auto killed = ProxyController::with_backend(
      data_dir, std::make_unique<zorv_cli_lib::proxy::macos::MacProxy>(), no_guard);
  if (auto enabled = killed->enable(17890); !enabled) {
    std::fprintf(stderr, "enable for the recovery failed: %s\n", enabled.error().c_str());
    return 0;
  }
  killed.reset();
  auto next = ProxyController::with_backend(
      data_dir, std::make_unique<zorv_cli_lib::proxy::macos::MacProxy>(), no_guard);
  const std::size_t before = networksetup_runs();
  if (auto recovered = next->recover_stale(); !recovered) {
    std::fprintf(stderr, "recovery failed: %s\n", recovered.error().c_str());
    return 0;
  }
  return networksetup_runs() - before;
}

void print_row(const std::string& phase, std::vector<double> values, const char* note) {
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (double v : values) sum += v;
  std::printf("  %-22s mean %8.2f ms   median %8.2f ms   max %8.2f ms%s\n", phase.c_str(),
              sum / static_cast<double>(values.size()), values[values.size() / 2], values.back(),
              note);
}

int run(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds <= 0) rounds = 10;
  if (std::getenv("ZORV_BUILD_DIR") == nullptr) {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    ::setenv("ZORV_BUILD_DIR", exe.parent_path().parent_path().c_str(), 1);
  }

  zorv_sim::testing::SandboxEnv sandbox;
  sandbox.set_knobs("stub-core", {{"run", {{"delay", {{"*", 20}}}}}});
  base::Runtime pools;
  auto http = zorv_cli_lib::fetch::client();
  if (!http) {
    std::fprintf(stderr, "HTTP client: %s\n", http.error().message.c_str());
    return 1;
  }
  auto core = std::make_shared<zorv_cli_lib::proxy_runtime::ProxyRuntime>(sandbox.stub_core(),
                                                                          sandbox.app_data_dir());
  auto proxy = zorv_cli_lib::proxy::ProxyController::with_backend(
      sandbox.home() / ".zorv-cli", std::make_unique<zorv_cli_lib::proxy::macos::MacProxy>(),
      []() -> zorv_cli_lib::proxy::ProxyResult<void> { return {}; });
  auto tun = std::make_shared<zorv_tun::testing::FakeTunSession>(sandbox.stub_core(),
                                                                 sandbox.app_data_dir());
  ConnectionManager::Deps deps{tun, *http, core, proxy, nullptr, &pools};
  auto manager = ConnectionManager::create(
      std::move(deps), ConnectionManager::Digests{std::string(64, 'a'), std::string(64, 'b')});

  PhaseTimes phases;
  Clock::time_point last;
  manager->set_phase_hook([&](std::string_view phase) {
    auto now = Clock::now();
    phases.add(std::string(phase), std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });

  zorv_cli_lib::models::Profile profile;
  profile.id = "bench";
  profile.name = "bench";
  profile.connect_mode = zorv_cli_lib::models::ConnectMode::kSystemProxy;
  const std::string raw = profile_config();

  std::vector<double> connect_total, disconnect_total;
  std::vector<double> disconnect_runs;
  for (int round = 0; round < rounds; ++round) {
    last = Clock::now();
    auto start = last;
    auto connected = manager->connect(profile, raw);
    if (!connected) {
      std::fprintf(stderr, "connect failed: %s\n", connected.error().message.c_str());
      return 1;
    }
    connect_total.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    last = Clock::now();
    start = last;
    const std::size_t runs_before = networksetup_runs();
    auto down = manager->disconnect();
    if (!down) {
      std::fprintf(stderr, "disconnect failed: %s\n", down.error().message.c_str());
      return 1;
    }
    disconnect_total.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    disconnect_runs.push_back(static_cast<double>(networksetup_runs() - runs_before));
  }
  const std::size_t recovery = recovery_runs(sandbox.root() / "killed-run");
  if (recovery == 0) return 1;

  std::printf("engine: %d connect/disconnect rounds, system-proxy mode, stub core\n", rounds);
  std::vector<double> engine_connect(rounds, 0.0);
  for (const auto& phase : phases.order) {
    const auto& values = phases.millis[phase];
    bool excluded = phase == kExcluded;
    print_row(phase, values, excluded ? "   (core start + fixed 0.3-s polls, excluded)" : "");
  }
  for (int round = 0; round < rounds; ++round) {
    double sum = 0;
    for (const char* phase : {"system proxy checks", "ports", "assembly", "process start",
                              "system proxy apply", "node verification", "publish"}) {
      auto it = phases.millis.find(phase);
      if (it != phases.millis.end() && static_cast<int>(it->second.size()) > round) {
        sum += it->second[round];
      }
    }
    engine_connect[round] = sum;
  }
  print_row("connect, engine only", engine_connect, "");
  print_row("connect, wall", connect_total, "");
  print_row("disconnect, wall", disconnect_total, "");
  std::sort(disconnect_runs.begin(), disconnect_runs.end());
  std::printf("  networksetup runs: disconnect %.0f (of %zu enabled services)",
              disconnect_runs[disconnect_runs.size() / 2], enabled_services(sandbox));
  std::printf(", recovery of a killed run %zu\n", recovery);
  manager->disconnect_blocking();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A library that throws (JSON, file system, allocation) ends the run like any failure above.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zorv-bench-engine: %s\n", error.what());
    return 1;
  }
}
