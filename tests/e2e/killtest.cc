// The kill loop: the real programs in a fresh sandbox and network namespace per round (the
// application as the sandbox's ordinary user, the helper and launchd as root), the
// application (or, in TUN mode, the helper) killed with SIGKILL at a random moment of a connect
// or a disconnect (or while connected), then the proxy guard, the next start and a quit, and an
// exact comparison of every network service's proxy settings and the system DNS with what they
// were before. Not a test of the suite: `scripts/killtest` runs it.
//
//   zorv-killtest ROUNDS proxy|tun [-j JOBS] [--keep DIR]
//
// Each round runs in a child process of its own (a namespace and a sandbox each): rounds side by
// side never compete for a port of the fixed mixed range, so a connect of one cannot fail for
// another's. The parent tallies the rounds by phase and by the process killed, keeps the sandbox
// of every failed round under DIR and prints the guard's reaction times (kill to the lease
// removed) in system-proxy mode. A round that fails before its kill (set-up, import, the first
// connect) tested nothing: it is counted apart as "not run", never as settings not put back.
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

// The random kill moment falls in these spans after the request: a little longer than the
// operation takes here (a connect 0.5-0.6 s in system-proxy mode and 1.6-2.1 s in TUN mode, a
// disconnect about 0.5 s in both), so that most kills cut the operation off and some find it
// done; the tally says how many did which. The helper is killed within its span of a connect.
struct Spans {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds disconnect;
  std::chrono::milliseconds helper;
};
constexpr Spans kProxySpans{900ms, 800ms, 0ms};
constexpr Spans kTunSpans{3000ms, 900ms, 2500ms};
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
  // Whether the round got as far as its kill; a failure before it says nothing of recovery.
  bool killed = false;
  std::string detail;
  std::optional<long> guard_ms;
  // For a kill of the application during a connect or a disconnect: whether it came before
  // the operation's answer (the kill cut it off) or after (the kill found it done).
  std::optional<bool> cut_off;

  base::json to_json() const {
    return base::json{{"phase", phase},
                      {"ok", ok},
                      {"killed", killed},
                      {"detail", detail},
                      {"guard_ms", guard_ms ? base::json(*guard_ms) : base::json()},
                      {"cut_off", cut_off ? base::json(*cut_off) : base::json()}};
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
    result.killed = m_killed;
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
  // Empty when the application runs as the sandbox's user and launchd and the helper (once
  // there) as root, as on a Mac; else what runs as whom.
  std::string wrong_users(const HeadlessApp& app) const {
    const auto launchd = std::atoi(
        base::read_file(m_sandbox->state_dir() / "launchd-daemon.pid").value_or("0").c_str());
    const auto app_uid = zorv_e2e::process_uid(app.pid());
    const auto launchd_uid = zorv_e2e::process_uid(launchd);
    const auto helper = helper_pid();
    const auto helper_uid = helper ? zorv_e2e::process_uid(*helper) : std::optional<uid_t>(0);
    if (app_uid == m_sandbox->user().uid && launchd_uid == 0u && helper_uid == 0u) return {};
    return fmt::format("the application runs as {}, launchd as {}, the helper as {}",
                       app_uid.value_or(-1), launchd_uid.value_or(-1), helper_uid.value_or(-1));
  }
  std::chrono::milliseconds random_within(std::chrono::milliseconds span) {
    std::uniform_int_distribution<long> pick(0, span.count());
    return std::chrono::milliseconds(pick(m_random));
  }

  std::string import(HeadlessApp& app, zorv_e2e::ReachableNode& node,
                     zorv_sim::testing::SilentServer& silent) {
    if (!m_tun) return zorv_e2e::import_proxy_profile(app, *m_sandbox, node);
    // Readable by the application, which runs as the sandbox's user.
    const fs::path picked = m_sandbox->root() / "tun.json";
    if (!base::write_file(picked, tun_profile(silent.port()), 0644)) return {};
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
    const Spans& spans = m_tun ? kTunSpans : kProxySpans;

    RoundResult result;
    result.phase = label;
    {
      HeadlessApp first(sandbox, {}, base::Session::kNew);
      const std::string id = import(first, node, silent);
      if (id.empty()) return fail(label, "the profile could not be imported");
      if (const std::string wrong = wrong_users(first); !wrong.empty()) return fail(label, wrong);
      const base::ordered_json connect = {
          {"id", 9001}, {"invoke", "connect"}, {"args", {{"id", id}}}};
      if (phase == "connect") {
        first.send(connect);
        std::this_thread::sleep_for(random_within(spans.connect));
      } else {
        auto connected = first.invoke("connect", {{"id", id}});
        if (connected["ok"].value("state", "") != "connected") {
          return fail(label, "connect failed: " + connected.dump());
        }
        if (const std::string wrong = wrong_users(first); !wrong.empty()) {
          return fail(label, wrong);
        }
        if (phase == "disconnect") {
          first.send({{"id", 9002}, {"invoke", "disconnect"}, {"args", base::json::object()}});
          std::this_thread::sleep_for(random_within(spans.disconnect));
        }
      }

      if (phase == "helper") {
        std::this_thread::sleep_for(random_within(spans.helper));
        const auto helper = helper_pid();
        if (!helper) return fail(label, "no helper to kill");
        ::kill(*helper, SIGKILL);
        m_killed = true;
        // The application lives on; its quit stops the tunnel through the next helper.
        const base::ExitStatus quit = first.finish();
        if (quit.code.value_or(-1) != 0) {
          return fail(label, "the quit after the helper's death ended with " + quit.describe());
        }
      } else {
        const pid_t app = first.pid();
        ::kill(app, SIGKILL);
        m_killed = true;
        const auto killed_at = Clock::now();
        (void)first.finish();
        if (phase != "helper") {
          // Whatever the application wrote before its death has been read by now.
          const int asked = phase == "connect" ? 9001 : 9002;
          const auto lines = first.lines();
          result.cut_off = std::none_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.value("id", 0) == asked;
          });
        }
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
    result.killed = m_killed;
    return result;
  }

  std::mt19937_64 m_random;
  bool m_tun;
  bool m_killed = false;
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
  int exact = 0;
  int not_exact = 0;
  int not_run = 0;
};

// The process a phase kills: the helper in "tun/helper", the application otherwise.
std::string killed_process(const std::string& phase) {
  return phase.ends_with("/helper") ? "helper" : "application";
}

int run_all(int rounds, const std::string& mode, int jobs, const fs::path& keep_dir) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::random_device device;
  const std::uint64_t base_seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::map<std::string, Tally> tally;
  std::vector<long> guard_ms;
  std::map<std::string, int> cut_off;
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
      ++tally["(crashed)"].not_run;
      failures.push_back(fmt::format("round {}: the round itself ended without a result", r.seed));
      return;
    }
    const std::string phase = (*line)["phase"];
    Tally& counts = tally[phase];
    Tally& by_process = tally[killed_process(phase) + " killed"];
    if ((*line)["ok"] == true) {
      ++counts.exact;
      ++by_process.exact;
    } else {
      if ((*line)["killed"] == true) {
        ++counts.not_exact;
        ++by_process.not_exact;
      } else {
        ++counts.not_run;
        ++by_process.not_run;
      }
      failures.push_back(fmt::format("round {} {}{}: {}", r.seed, phase,
                                     (*line)["killed"] == true ? "" : " (not run)",
                                     (*line)["detail"].get<std::string>()));
    }
    if ((*line)["guard_ms"].is_number()) guard_ms.push_back((*line)["guard_ms"].get<long>());
    if ((*line)["cut_off"].is_boolean()) cut_off[phase] += (*line)["cut_off"] == true ? 1 : 0;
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
    std::printf("  %-20s %4d exact %4d not exact %4d not run\n", phase.c_str(), counts.exact,
                counts.not_exact, counts.not_run);
    // The per-process lines count the same rounds again.
    if (!phase.ends_with(" killed")) failed += counts.not_exact + counts.not_run;
  }
  for (const auto& [phase, count] : cut_off) {
    std::printf("  %-20s %4d of them killed before the operation answered\n", phase.c_str(), count);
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
