// Simulator of "/bin/launchctl" and the launchd stand-in behind it. Jobs live in the state
// "launchd.json" ({"domains": {"gui/<uid>" | "system": {"<label>": {"plist", "program",
// "exec_path", "registered", "status", "loaded", "pid", "last_exit_status"}}}}), written by
// the service-management stand-in when an agent is registered. Commands: "print TARGET",
// "bootout TARGET", "kickstart [-k] TARGET". A kick-start really starts the job's program,
// detached, with the caller's HOME and the sandbox root, through "zorv-launchd run-job",
// which waits for the program and records its exit status as launchd would.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"
#include "platform/launchd_job.h"
#include "sim/launchd/system_domain.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kState = "launchd";
constexpr std::string_view kTool = "launchctl";
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kStartWait = std::chrono::seconds(5);

struct Target {
  std::string domain;  // "gui/501" or "system"
  std::string label;
};

std::optional<Target> parse_target(const std::string& text) {
  if (text.starts_with("system/")) return Target{"system", text.substr(7)};
  if (text.starts_with("gui/")) {
    const auto slash = text.find('/', 4);
    if (slash == std::string::npos || slash == 4) return std::nullopt;
    return Target{text.substr(0, slash), text.substr(slash + 1)};
  }
  return std::nullopt;
}

// The job's entry; nullopt when there is none or only a damaged one.
std::optional<base::json> job(const Target& target) {
  auto state = read_state(kState);
  if (!state) return std::nullopt;
  const base::json* entry = launchd::job_in(*state, target.domain, target.label);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

// Changes the job's entry when it is there and sound; a damaged state is left alone.
void change_job(const Target& target, const std::function<void(base::json& job)>& change) {
  (void)update_state(kState, [&](base::json& state) {
    if (base::json* entry = launchd::job_in(state, target.domain, target.label)) change(*entry);
  });
}

std::optional<pid_t> running_pid(const base::json& entry) {
  if (!entry.contains("pid") || !entry["pid"].is_number_integer()) return std::nullopt;
  const auto pid = static_cast<pid_t>(entry["pid"].get<int>());
  if (!base::process_running(pid)) return std::nullopt;
  return pid;
}

int not_found(const Target& target) {
  if (target.domain == "system") {
    std::cerr << "Could not find service \"" << target.label << "\" in domain for system\n";
  } else {
    std::cerr << "Could not find service \"" << target.label
              << "\" in domain for user gui: " << target.domain.substr(4) << "\n";
  }
  return 113;
}

bool loaded(const std::optional<base::json>& entry) {
  return entry && base::member_as<bool>(*entry, "loaded").value_or(false);
}

int print(const Target& target) {
  const auto entry = job(target);
  if (!loaded(entry)) return not_found(target);
  const auto pid = running_pid(*entry);
  const bool agent = target.domain != "system";
  std::cout << target.domain << "/" << target.label << " = {\n"
            << "\tactive count = " << (pid ? 1 : 0) << "\n"
            << "\tpath = " << entry->value("plist", "") << "\n"
            << "\ttype = " << (agent ? "LaunchAgent" : "LaunchDaemon") << "\n"
            << "\tstate = " << (pid ? "running" : "not running") << "\n\n"
            << "\tprogram = " << entry->value("program", "") << "\n";
  if (pid) std::cout << "\tpid = " << *pid << "\n";
  const base::json last = entry->value("last_exit_status", base::json());
  if (last.is_number_integer()) {
    std::cout << "\tlast exit code = " << last.get<int>() << "\n";
  } else {
    std::cout << "\tlast exit code = (never exited)\n";
  }
  std::cout << "}\n";
  return 0;
}

// Stops a running instance of the job and waits until it is gone.
void stop_running(const Target& target, const base::json& entry) {
  const auto pid = running_pid(entry);
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (base::process_running(*pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  if (base::process_running(*pid)) ::kill(*pid, SIGKILL);
  (void)target;
}

int bootout(const Target& target) {
  const auto entry = job(target);
  if (!loaded(entry)) {
    std::cerr << "Boot-out failed: 3: No such process\n";
    return 3;
  }
  stop_running(target, *entry);
  change_job(target, [](base::json& e) { e["loaded"] = false; });
  return 0;
}

// Like launchd, a kick is answered once the job has been started (or failed to start): when
// its run carries the kick's token, or after kStartWait.
int wait_for_run(const Target& target, const std::string& token) {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = job(target);
    if (now && now->value("run_token", "") == token) return 0;
    std::this_thread::sleep_for(kPoll);
  }
  return 0;
}

// A system job is started by the launchd daemon, which holds its listening socket: the kick
// is a request to it, answered once the job runs again.
int kickstart_system(bool kill_first, const Target& target, const base::json& entry) {
  if (running_pid(entry) && !kill_first) return 0;
  launchd::ensure_daemon_running();
  const std::string token = base::uuid_v4();
  change_job(target, [&](base::json& e) { e["kick_token"] = token; });
  return wait_for_run(target, token);
}

int kickstart(bool kill_first, const Target& target) {
  const auto entry = job(target);
  if (!loaded(entry)) return not_found(target);
  if (target.domain == "system") return kickstart_system(kill_first, target, *entry);
  if (running_pid(*entry)) {
    if (!kill_first) return 0;
    stop_running(target, *entry);
  }
  const std::string token = base::uuid_v4();
  auto child = spawn_detached({"zorv-launchd", "run-job", target.domain, target.label, token});
  if (!child) {
    std::cerr << child.error().message << "\n";
    return 1;
  }
  child->release();
  return wait_for_run(target, token);
}

int main_launchctl(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "Usage: launchctl <subcommand> ... | help [subcommand]\n";
    return 64;
  }
  if (auto knobbed = apply_common_knobs(kTool, args[0])) return *knobbed;
  const std::string& command = args[0];
  if (command == "print" && args.size() == 2) {
    const auto target = parse_target(args[1]);
    if (!target) return 64;
    return print(*target);
  }
  if (command == "bootout" && args.size() == 2) {
    const auto target = parse_target(args[1]);
    if (!target) return 64;
    return bootout(*target);
  }
  if (command == "kickstart" && args.size() >= 2) {
    bool kill_first = false;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "-k") kill_first = true;
    }
    const auto target = parse_target(args.back());
    if (!target) return 64;
    return kickstart(kill_first, *target);
  }
  std::cerr << "Unrecognized subcommand: " << command << "\n";
  return 64;
}

// The environment launchd gives a per-user agent: the user's home, a plain search path and
// the sandbox root (plus sanitizer settings, so instrumented builds behave the same).
std::vector<std::string> job_environment() {
  std::vector<std::string> env;
  auto keep = [&](const char* name) {
    if (const char* value = std::getenv(name); value != nullptr) {
      env.push_back(std::string(name) + "=" + value);
    }
  };
  keep("HOME");
  keep("USER");
  keep("LOGNAME");
  keep("ASAN_OPTIONS");
  keep("UBSAN_OPTIONS");
  keep("LSAN_OPTIONS");
  env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  env.push_back("ZORV_SANDBOX_ROOT=" + sandbox_root().string());
  return env;
}

int run_job(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "daemon") return launchd::daemon_main();
  if (args.size() == 1 && args[0] == "ensure") {
    launchd::ensure_daemon_running();
    return 0;
  }
  if (args.size() == 1 && args[0] == "stop") return launchd::stop_daemon();
  if (!args.empty() && args[0] == "exec-traced") {
    return launchd::exec_traced({args.begin() + 1, args.end()});
  }
  if (args.size() != 4 || args[0] != "run-job") return 64;
  const Target target{args[1], args[2]};
  const std::string& token = args[3];
  const auto entry = job(target);
  if (!entry) return 1;
  base::Command command;
  command.argv = {entry->value("exec_path", "")};
  command.env = job_environment();
  command.cwd = "/";
  command.in = base::Stdio::null();
  command.out = base::Stdio::null();
  command.err = base::Stdio::null();
  auto child = base::Child::spawn(command);
  if (!child) {
    change_job(target, [&](base::json& e) {
      e["run_token"] = token;
      e["pid"] = nullptr;
      e["spawn_error"] = child.error().message;
    });
    return 1;
  }
  const int pid = static_cast<int>(child->pid());
  change_job(target, [&](base::json& e) {
    e["run_token"] = token;
    e["pid"] = pid;
    e.erase("spawn_error");
  });
  auto status = child->wait();
  change_job(target, [&](base::json& e) {
    if (e.value("pid", base::json()) == base::json(pid)) e["pid"] = nullptr;
    if (status && status->code) {
      e["last_exit_status"] = *status->code;
    } else if (status && status->signal) {
      e["last_exit_status"] = -*status->signal;
    }
  });
  return 0;
}

const ToolRegistration kLaunchctl{std::string(kTool), main_launchctl};
const ToolRegistration kLaunchd{"zorv-launchd", run_job};

}  // namespace
}  // namespace zorv_sim
