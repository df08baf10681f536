// The kill loop: the real programs in a fresh sandbox and network namespace per round, the
// application (or, in TUN mode, the helper) killed with SIGKILL at a random moment of a connect
// or a disconnect (or while connected), then the proxy guard, the next start and a quit, and an
// exact comparison of every network service's proxy settings and the system DNS with what they
// were before. Not a test of the suite: `scripts/killtest` runs it.
//
//   zorv-killtest ROUNDS proxy|tun [-j JOBS] [--keep DIR]
//
// Each round runs in a child process of its own (a namespace and a sandbox each); the parent
// tallies the rounds by phase, keeps the sandbox of every failed round under DIR and prints the
// guard's reaction times (kill to the lease removed) in system-proxy mode.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/headless_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorv_e2e::HeadlessApp;
using zorv_e2e::users_services;

// How long a connect and a disconnect take here, roughly: the random kill moment falls in it.
constexpr auto kProxySpan = 2500ms;
constexpr auto kTunSpan = 5000ms;
// Waits for what must happen on its own: the guard, the helper's lease-loss grace (20 s), the
// next start's recovery.
constexpr auto kSettleLimit = std::chrono::seconds(120);
// Starts a round's one line of result among whatever else it printed.
constexpr const char* kResultMark = "killtest-result ";

// A profile for TUN mode: nodes of a type the helper admits, on a silent loopback port.
std::string tun_profile(int port) {
  base::json node = {{"type", "shadowsocks"},
                     {"server", "127.0.0.1"},
                     {"server_port", port},
                     {"method", "aes-128-gcm"},
                     {"password", "kill-test"}};
  base::json outbounds = base::json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}});
  node["tag"] = "node-1";
  outbounds.push_back(node);
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return base::json{{"outbounds", outbounds}, {"route", {{"final", "proxy"}}}}.dump();
}

struct RoundResult {
  std::string phase;
  bool ok = true;
  std::string detail;
  std::optional<long> guard_ms;

  base::json to_json() const {
    return base::json{{"phase", phase},
                      {"ok", ok},
                      {"detail", detail},
                      {"guard_ms", guard_ms ? base::json(*guard_ms) : base::json()}};
  }
};

class Round {
 public:
  Round(std::uint64_t seed, bool tun) : m_random(seed), m_tun(tun) {}

  RoundResult run(const fs::path& keep_dir, std::uint64_t seed) {
    if (const std::string entered = zorv_tun::helper::testing::enter_private_network();
        !entered.empty()) {
      return fail("set-up", "network namespace: " + entered);
    }
    zorv_sim::testing::SandboxEnv sandbox;
    m_sandbox = &sandbox;
    RoundResult result = body();
    if (!result.ok) {
      std::error_code ignored;
      const fs::path kept = keep_dir / fmt::format("round-{}", seed);
      fs::create_directories(kept, ignored);
      fs::copy(sandbox.root(), kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ignored);
      result.detail += fmt::format(" (sandbox kept in {})", kept.string());
    }
    m_sandbox = nullptr;
    return result;
  }

 private:
  RoundResult fail(std::string phase, std::string detail) {
    RoundResult result;
    result.phase = std::move(phase);
    result.ok = false;
    result.detail = std::move(detail);
    return result;
  }

  base::json services() const { return m_sandbox->state("networksetup")["services"]; }
  base::json dns() const { return m_sandbox->state("scutil")["store"]; }
  fs::path lease() const { return m_sandbox->home() / ".zorv-cli" / "proxy-lease.json"; }
  std::optional<int> helper_pid() const {
    const base::json state = m_sandbox->state("launchd");
    if (!state.is_object() || !state["domains"].is_object()) return std::nullopt;
    const base::json job = state["domains"]["system"].value("com.zorv.cli.helper", base::json());
    if (!job.is_object() || !job["pid"].is_number_integer()) return std::nullopt;
    return job["pid"].get<int>();
  }
  // The cores still running from this sandbox: the bundle's or the helper's staged copy.
  std::vector<int> cores() const {
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::error_code link_error;
      const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
      if (link_error || exe.filename() != "sing-box") continue;
      if (exe.string().rfind(m_sandbox->root().string(), 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
  }
  std::chrono::milliseconds random_within(std::chrono::milliseconds span) {
    std::uniform_int_distribution<long> pick(0, span.count());
    return std::chrono::milliseconds(pick(m_random));
  }

  std::string import(HeadlessApp& app, zorv_e2e::ReachableNode& node,
                     zorv_sim::testing::SilentServer& silent) {
    if (!m_tun) return zorv_e2e::import_proxy_profile(app, *m_sandbox, node);
    const fs::path picked = m_sandbox->home() / "tun.json";
    if (!base::write_file(picked, tun_profile(silent.port()))) return {};
    auto imported = app.invoke("profile_import_file", {{"path", picked.string()}});
    if (!imported.contains("ok")) return {};
    const std::string id = imported["ok"].value("id", "");
    auto mode = app.invoke("profile_set_connect_mode", {{"id", id}, {"mode", "tun"}});
    return mode.contains("ok") ? id : std::string();
  }

  RoundResult body() {
    zorv_sim::testing::SandboxEnv& sandbox = *m_sandbox;
    if (!base::write_file(sandbox.state_dir() / "networksetup.json",
                          base::json{{"services", users_services()}}.dump(2))) {
      return fail("set-up", "cannot write the services");
    }
    if (m_tun) {
      sandbox.set_knobs("smappservice",
                        {{"bundle", (sandbox.root() / "Applications/zorv-cli.app").string()}});
    }
    const base::json services_before = services();
    const base::json dns_before = dns();
    zorv_e2e::ReachableNode node;
    zorv_sim::testing::SilentServer silent;

    std::vector<std::string> phases = {"connect", "disconnect"};
    if (m_tun) phases.emplace_back("helper");
    const std::string phase =
        phases[std::uniform_int_distribution<std::size_t>(0, phases.size() - 1)(m_random)];
    const std::string label = fmt::format("{}/{}", m_tun ? "tun" : "proxy", phase);
    const auto span = m_tun ? kTunSpan : kProxySpan;

    RoundResult result;
    result.phase = label;
    {
      HeadlessApp first(sandbox, {}, base::Session::kNew);
      const std::string id = import(first, node, silent);
      if (id.empty()) return fail(label, "the profile could not be imported");
      const base::ordered_json connect = {
          {"id", 9001}, {"invoke", "connect"}, {"args", {{"id", id}}}};
      if (phase == "connect") {
        first.send(connect);
        std::this_thread::sleep_for(random_within(span));
      } else {
        auto connected = first.invoke("connect", {{"id", id}});
        if (connected["ok"].value("state", "") != "connected") {
          return fail(label, "connect failed: " + connected.dump());
        }
        if (phase == "disconnect") {
          first.send({{"id", 9002}, {"invoke", "disconnect"}, {"args", base::json::object()}});
          std::this_thread::sleep_for(random_within(span));
        }
      }

      if (phase == "helper") {
        std::this_thread::sleep_for(random_within(span / 2));
        const auto helper = helper_pid();
        if (!helper) return fail(label, "no helper to kill");
        ::kill(*helper, SIGKILL);
        // The application lives on; its quit stops the tunnel through the next helper.
        const base::ExitStatus quit = first.finish();
        if (quit.code.value_or(-1) != 0) {
          return fail(label, "the quit after the helper's death ended with " + quit.describe());
        }
      } else {
        const pid_t app = first.pid();
        ::kill(app, SIGKILL);
        const auto killed_at = Clock::now();
        (void)first.finish();
        if (!m_tun && fs::exists(lease())) {
          // The guard's turn: the time from the kill to the lease it removes when done.
          if (base::eventually([&] { return !fs::exists(lease()); }, kSettleLimit)) {
            result.guard_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at)
                    .count();
          }
        }
      }
    }

    // The next start, then a quit.
    {
      HeadlessApp next(sandbox, {}, base::Session::kNew);
      auto status = next.invoke("connection_status");
      if (!status.contains("ok")) return fail(label, "the next start did not answer");
      if (!m_tun) {
        base::eventually([&] { return !fs::exists(lease()); }, kSettleLimit);
      }
      const base::ExitStatus quit = next.finish();
      if (quit.code.value_or(-1) != 0) {
        return fail(label, "the quit ended with " + quit.describe() + ": " + next.stderr_text());
      }
    }

    if (!base::eventually([&] { return services() == services_before && dns() == dns_before; },
                          kSettleLimit)) {
      std::string detail;
      if (services() != services_before) detail += "proxy settings differ: " + services().dump();
      if (dns() != dns_before) detail += " DNS differs: " + dns().dump();
      return fail(label, detail);
    }
    if (!base::eventually([&] { return cores().empty(); }, kSettleLimit)) {
      return fail(label, fmt::format("a core is left running: pid {}", cores().front()));
    }
    return result;
  }

  std::mt19937_64 m_random;
  bool m_tun;
  zorv_sim::testing::SandboxEnv* m_sandbox = nullptr;
};

int run_round(std::uint64_t seed, bool tun, const fs::path& keep_dir) {
  const RoundResult result = Round(seed, tun).run(keep_dir, seed);
  std::printf("%s%s\n", kResultMark, result.to_json().dump().c_str());
  std::fflush(stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: zorv-killtest ROUNDS proxy|tun [-j JOBS] [--keep DIR]\n");
  return 2;
}

struct Tally {
  int ok = 0;
  int failed = 0;
};

int run_all(int rounds, const std::string& mode, int jobs, const fs::path& keep_dir) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::random_device device;
  const std::uint64_t base_seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::map<std::string, Tally> tally;
  std::vector<long> guard_ms;
  std::vector<std::string> failures;

  struct Running {
    base::Child child;
    std::uint64_t seed;
  };
  std::vector<Running> running;
  int started = 0;
  int done = 0;
  auto collect = [&](Running& r) {
    auto output = r.child.communicate({}, std::nullopt);
    std::optional<base::json> line;
    if (output) {
      const std::string& text = output->out;
      const auto mark = text.rfind(kResultMark);
      if (mark != std::string::npos) {
        const auto start = mark + std::string_view(kResultMark).size();
        auto parsed = base::parse_json(text.substr(start, text.find('\n', start) - start));
        if (parsed) line = *parsed;
      }
    }
    ++done;
    if (!line) {
      ++tally["(crashed)"].failed;
      failures.push_back(fmt::format("round {}: the round itself ended without a result", r.seed));
      return;
    }
    const std::string phase = (*line)["phase"];
    if ((*line)["ok"] == true) {
      ++tally[phase].ok;
    } else {
      ++tally[phase].failed;
      failures.push_back(
          fmt::format("round {} {}: {}", r.seed, phase, (*line)["detail"].get<std::string>()));
    }
    if ((*line)["guard_ms"].is_number()) guard_ms.push_back((*line)["guard_ms"].get<long>());
    std::fprintf(stderr, "\rkilltest: %d/%d rounds, %zu failed", done, rounds, failures.size());
  };

  while (done < rounds) {
    while (started < rounds && static_cast<int>(running.size()) < jobs) {
      base::Command command;
      const std::uint64_t seed = base_seed + static_cast<std::uint64_t>(started);
      command.argv = {self, "--round", std::to_string(seed), mode, "--keep", keep_dir.string()};
      command.out = base::Stdio::pipe();
      command.err = base::Stdio::null();
      auto child = base::Child::spawn(command);
      if (!child) {
        std::fprintf(stderr, "killtest: %s\n", child.error().message.c_str());
        return 1;
      }
      running.push_back(Running{std::move(*child), seed});
      ++started;
    }
    // A round's output is one short line: the pipe never fills, so waiting for an exit first
    // is safe.
    bool reaped = false;
    for (auto it = running.begin(); it != running.end(); ++it) {
      auto ended = it->child.try_wait();
      if (ended && !*ended) continue;
      collect(*it);
      running.erase(it);
      reaped = true;
      break;
    }
    if (!reaped) std::this_thread::sleep_for(100ms);
  }

  std::printf("\nkilltest: %d rounds in %s mode\n", rounds, mode.c_str());
  int failed = 0;
  for (const auto& [phase, counts] : tally) {
    std::printf("  %-16s %4d ok %4d failed\n", phase.c_str(), counts.ok, counts.failed);
    failed += counts.failed;
  }
  if (!guard_ms.empty()) {
    std::sort(guard_ms.begin(), guard_ms.end());
    const std::size_t n = guard_ms.size();
    const double median = n % 2 == 1 ? static_cast<double>(guard_ms[n / 2])
                                     : (guard_ms[n / 2 - 1] + guard_ms[n / 2]) / 2.0;
    std::printf("  guard reaction over %zu kills: median %.0f ms, max %ld ms\n", n, median,
                guard_ms.back());
  }
  for (const std::string& failure : failures) std::printf("  FAILED %s\n", failure.c_str());
  return failed == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path keep_dir = fs::temp_directory_path() / "zorv-killtest";
  int jobs = 4;
  std::optional<std::uint64_t> round;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--keep" && i + 1 < args.size()) {
      keep_dir = args[++i];
    } else if (args[i] == "-j" && i + 1 < args.size()) {
      jobs = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--round" && i + 1 < args.size()) {
      round = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (round) {
    if (positional.size() != 1) return usage();
    return run_round(*round, positional[0] == "tun", keep_dir);
  }
  if (positional.size() != 2 || (positional[1] != "proxy" && positional[1] != "tun")) {
    return usage();
  }
  const int rounds = std::atoi(positional[0].c_str());
  if (rounds <= 0) return usage();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "killtest: run it as root (network namespaces and the root helper)\n");
    return 2;
  }
  return run_all(rounds, positional[1], jobs, keep_dir);
}

}  // namespace

int main(int argc, char** argv) {
  // A library that throws (JSON, file system, allocation) ends the run like any failure above.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "killtest: %s\n", error.what());
    return 1;
  }
}
