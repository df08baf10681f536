// The tunnel's life on the Supervisor: start (gate, check, spawn, DNS takeover), stop,
// status with its DNS re-check, and the sweep of a core left by an earlier helper process.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net/socket.h"
#include "base/sandbox.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "helper/conflict.h"
#include "helper/supervisor.h"
#include "helper/trust.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Counted from the moment start() holds the start lock, so time spent queueing behind another
// start is not charged. It is tested twice, after the rules wait and after the configuration
// check: 15 s of rules and a 12 s check make 27 s, which fails the second test.
constexpr auto kStartBudget = seconds(25);
constexpr auto kRulesWait = seconds(15);
constexpr auto kCheckLimit = seconds(20);
constexpr auto kStopGrace = seconds(5);
// Runs from the entry of stop_child, not from its DNS step: a core that uses up its 5 s grace
// leaves about 4 s of this for the restore.
constexpr auto kStopDnsBudget = seconds(9);
// status() re-checks the DNS at most once in this span, however often it is polled.
constexpr auto kDnsRecheck = seconds(5);
constexpr std::string_view kPublicResolver = "223.5.5.5";

ProtocolError start_failed(std::string message) {
  return ProtocolError::make(protocol::kTunStartFailed, std::move(message));
}

long long ms(steady_clock::duration d) { return duration_cast<milliseconds>(d).count(); }

// UTC to the second, as in 2024-01-02T03:04:05Z: 20 characters and a terminator, which fit the
// 32-byte buffer.
std::string rfc3339_utc(system_clock::time_point at) {
  const std::time_t seconds = system_clock::to_time_t(at);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The error_code overload keeps a file that is already gone, or cannot be removed, from throwing
// out of a cleanup path.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A loopback port for the core's controller, chosen by the system.
base::Result<std::uint16_t, std::string> loopback_port() {
  auto port = base::net::free_loopback_port();
  if (!port) {
    const base::Error& error = port.error();
    // The system's text is used when an errno was recorded; an error with sys_errno 0 has only its
    // own message to show.
    return base::fail(fmt::format(
        kNoControlPort, error.sys_errno != 0 ? std::strerror(error.sys_errno) : error.message));
  }
  return *port;
}

// Takes the same arguments as the logged spawn in start_spawn, but with every stream on the null
// device, so the core needs no reader to keep running.
base::Result<base::Child> spawn_without_log(const fs::path& runtime, const fs::path& config) {
  base::Command command;
  command.argv = {runtime.string(), "run", "-c", config.string()};
  command.in = base::Stdio::null();
  command.out = base::Stdio::null();
  command.err = base::Stdio::null();
  return base::Child::spawn(command);
}

std::string optional_index(std::optional<int> index) {
  return index ? fmt::format("Some({})", *index) : "None";
}

// Gives an empty string when the tool cannot be run, which the callers parse as no lines. The
// tool's exit status is not looked at.
std::string run_tool_output(std::string_view mac_tool, std::vector<std::string> args) {
  base::Command command;
  command.argv.push_back(base::sandbox::system_path(mac_tool).string());
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  auto output = base::run(command);
  if (!output) return {};
  return base::lossy_utf8(output->out);
}

}  // namespace

// A stop request is reported ahead of a spent budget. The comparison is strict, so exactly 25 s
// still passes.
protocol::Result<void> check_start_allowed(bool stop_requested, steady_clock::duration elapsed) {
  if (stop_requested) return base::fail(start_failed(std::string(kStartCancelled)));
  if (elapsed > kStartBudget) {
    return base::fail(start_failed(fmt::format(kStartBudgetPassed, kStartBudget.count())));
  }
  return {};
}

// Success means only that the check ran to its end. The exit status stays in the Output for
// start_check to judge, so a rejected configuration comes back as a value, not as an error.
protocol::Result<base::Output> check_config(const fs::path& runtime, const fs::path& config,
                                            base::Clock& clock) {
  (void)clock;
  base::Command command;
  command.argv = {runtime.string(), "check", "-c", config.string()};
  command.in = base::Stdio::null();
  auto child = base::Child::spawn(command);
  // A runtime that cannot be launched gets its own error code, apart from the start failure that a
  // timeout or a read error gives.
  if (!child) {
    return base::fail(ProtocolError::make(protocol::kRuntimeMissing,
                                          fmt::format(kCannotRunRuntime, child.error().message)));
  }
  // communicate drains both pipes while it waits, so a chatty check cannot block on a full pipe.
  auto output = child->communicate({}, duration_cast<milliseconds>(kCheckLimit));
  if (!output) {
    if (output.error().kind == base::ErrorKind::kTimedOut) {
      return base::fail(start_failed(fmt::format(kCheckTimedOut, kCheckLimit.count())));
    }
    return base::fail(start_failed(fmt::format(kCheckReadFailed, output.error().message)));
  }
  return *output;
}

// Asks the core to end, and kills it after the grace; how it ended.
std::string end_child(base::Child& child, base::Clock& clk) {
  (void)child.kill(SIGTERM);
  // The child is polled every 100 ms up to this point, about 50 times in the 5 s grace, so a core
  // that exits promptly costs little waiting.
  const auto deadline = clk.now() + kStopGrace;
  for (;;) {
    auto ended = child.try_wait();
    // The state of the child is unknown here, so it is killed and waited for anyway rather than
    // left running.
    if (!ended) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return fmt::format("等待退出失败：{}", ended.error().message);
    }
    if (*ended) return describe_exit(**ended);
    // Tested after try_wait, so a core that ended just before the deadline is still described by
    // its real exit.
    if (clk.now() >= deadline) {
      (void)child.kill(SIGKILL);
      // The wait after the kill reaps the process, so no zombie stays behind.
      auto waited = child.wait();
      return waited ? fmt::format("超时后强杀 {}", describe_exit(*waited))
                    : fmt::format("超时后强杀失败：{}", waited.error().message);
    }
    clk.sleep_for(milliseconds(100));
  }
}

std::string describe_exit(const base::ExitStatus& status) {
  if (status.signal) return fmt::format("被信号 {} 终止", *status.signal);
  if (status.code) return fmt::format("退出码={}", *status.code);
  return "退出状态未知";
}

// ifconfig starts each interface at column 0 and indents its details. "utun4: flags=8051"
// therefore yields "utun4", while an indented "inet" line is skipped.
std::vector<std::string> diag_utun_interfaces(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : base::text::lines_of(output)) {
    // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
    if (line.empty() || std::isspace(static_cast<unsigned char>(line.front()))) continue;
    std::string name(line.substr(0, line.find(':')));
    if (name.size() >= 4 && name.starts_with("utun")) names.push_back(name);
  }
  return names;
}

// Everything up to the first check_start_allowed leaves a running tunnel alone, so a start refused
// there costs the user nothing. From start_stop_old on, the old core is gone and a failure leaves
// no tunnel. The later steps depend on their order: the check reads the file that start_prepare
// wrote, and the DNS comes last because it needs a registered core.
protocol::Result<Started> Supervisor::start(const std::string& config, uid_t uid) {
  base::Clock& clk = clock();
  // Cleared before the lock is taken: clearing it afterwards would wipe out a stop requested while
  // this call was waiting for its turn.
  m_stop_requested.store(false);
  std::lock_guard start_guard(m_start_lock);
  // stop_child compares this count at its entry and after the core has ended, to learn whether a
  // newer start may own the config and pid files. It must be raised before the first step that
  // writes them.
  m_start_count.fetch_add(1);
  const auto t0 = clk.now();

  if (!protocol::runtime_sha256()) {
    return base::fail(
        ProtocolError::make(protocol::kRuntimeMissing, std::string(kNoBundledRuntime)));
  }
  TRY_VOID(start_trust_chain(uid));
  const fs::path runtime = TRY(start_runtime(uid));
  TRY_VOID(start_rules_wait(config, uid));
  TRY_VOID(check_start_allowed(m_stop_requested.load(), clk.now() - t0));
  // This also deletes the old config and pid files, so it has to run before start_prepare writes
  // the new configuration to the same path.
  start_stop_old(runtime, uid);
  const StartPlan plan = TRY(start_prepare(config, uid));
  TRY_VOID(start_check(runtime, uid));
  // Last cheap way out: after this the other application's tunnel is stopped and a new core is
  // spawned.
  TRY_VOID(check_start_allowed(m_stop_requested.load(), clk.now() - t0));
  TRY_VOID(start_take_over(uid));
  base::Child child = TRY(start_spawn(runtime, uid));

  // Read now because the child is moved into register_child below, while start_dns still needs the
  // pid to recognise it.
  const pid_t pid = child.pid();
  Running running{fmt::format("127.0.0.1:{}", plan.port), plan.secret, rfc3339_utc(clk.wall_now()),
                  static_cast<std::uint32_t>(pid)};
  // The pid file holds three lines: pid, process start time and executable path. sweep_stale wants
  // all three to match, since a pid alone may since have passed to an unrelated process.
  const std::string started_at = ps_start(pid).value_or("");
  if (auto written =
          write_private(pid_path(), fmt::format("{}\n{}\n{}\n", pid, started_at, runtime.string()));
      !written) {
    // Not fatal: the tunnel works without the file, but a later sweep_stale could not find this
    // core.
    note_for(uid, fmt::format("写 pid 失败：{}", written.error().message));
  }
  // Registered before the DNS is touched, so that a stop arriving during the takeover finds a core
  // to end.
  TRY_VOID(register_child(std::move(child), running, uid));

  const DnsState hijack = TRY(start_dns(plan.gated, pid, uid));
  note_for(uid, fmt::format("start 完成 总耗时={}ms", ms(clk.now() - t0)));
  return Started{running, hijack};
}

// Every directory from the library root to the staged core and rules is root's and closed to
// others.
protocol::Result<void> Supervisor::start_trust_chain(uid_t uid) {
  base::Clock& clk = clock();
  const auto t = clk.now();
  const fs::path root = m_env.library_root;
  std::vector<fs::path> chain = {support_dir(), support_dir() / "runtime", support_dir() / "tun",
                                 support_dir() / "rules"};
  std::error_code ec;
  // The rules directory may not exist yet, as start_rules_wait comes later; it is verified only
  // when present. The error_code form makes a failed lookup count as absent instead of throwing.
  if (fs::exists(rules_dir(), ec)) chain.push_back(rules_dir());
  for (const fs::path& dir : chain) {
    // The last argument is the required owner, uid 0. The first directory that fails ends the
    // start, before anything below it is executed.
    if (auto checked = trust::verify_chain_from(root, dir, 0); !checked) {
      return base::fail(start_failed(fmt::format(kTrustChainFailed, checked.error().text)));
    }
  }
  note_for(uid, fmt::format("start 阶段 trust_chain={}ms", ms(clk.now() - t)));
  return {};
}

protocol::Result<fs::path> Supervisor::start_runtime(uid_t uid) {
  base::Clock& clk = clock();
  const auto t = clk.now();
  fs::path runtime = TRY(resolve_runtime());
  note_for(uid, fmt::format("start 阶段 runtime={}ms", ms(clk.now() - t)));
  return runtime;
}

// A configuration with rule sets waits for the staged rules, a stop request or the limit.
protocol::Result<void> Supervisor::start_rules_wait(const std::string& config, uid_t uid) {
  auto parsed = base::parse_json(config);
  // Text that is not a JSON object is not refused here; start_prepare hands the same text to
  // prepare_config, which gives its own verdict.
  if (!parsed || !parsed->is_object()) return {};
  auto route = parsed->find("route");
  const base::json* sets = nullptr;
  if (route != parsed->end() && route->is_object()) {
    if (auto it = route->find("rule_set"); it != route->end()) sets = &*it;
  }
  // Without a non-empty route.rule_set array there is nothing to wait for, so the state of the
  // rules cannot hold up such a start.
  if (sets == nullptr || !sets->is_array() || sets->empty()) return {};
  base::Clock& clk = clock();
  const auto wait_start = clk.now();
  const auto deadline = wait_start + kRulesWait;
  for (;;) {
    // Looked at in every round, so a stop is noticed within about 100 ms instead of after the full
    // 15 s.
    if (m_stop_requested.load()) return base::fail(start_failed(std::string(kStartCancelled)));
    RulesState state = rules_state();
    if (state.kind == RulesState::Kind::kReady) {
      note_for(uid, fmt::format("start 阶段 rules_wait={}ms", ms(clk.now() - wait_start)));
      return {};
    }
    // A failed preparation will not turn ready by waiting, so its own error is passed on at once.
    if (state.kind == RulesState::Kind::kFailed) return base::fail(state.error);
    // Tested after the state, so rules that become ready right at the limit are still accepted.
    if (clk.now() >= deadline) return base::fail(start_failed(std::string(kRulesPreparing)));
    clk.sleep_for(milliseconds(100));
  }
}

// Stops the core of an earlier start and drops staged cores other than `runtime`'s.
void Supervisor::start_stop_old(const fs::path& runtime, uid_t uid) {
  base::Clock& clk = clock();
  const auto t = clk.now();
  bool had_child = false;
  {
    // Read only for the log line below. The lock has to be released before stop_child, which takes
    // the same mutex.
    std::lock_guard lock(m_child_mutex);
    had_child = m_child.has_value();
  }
  stop_child("replace");
  note_for(uid, fmt::format("start 阶段 stop_old={}ms had_child={}", ms(clk.now() - t), had_child));

  // Staged cores sit one folder deep, so for runtime/D/core the folder name D marks the one to
  // keep. Pruning follows the stop, when the old core no longer runs from its folder.
  const std::string digest_folder = runtime.parent_path().filename().string();
  if (base::is_valid_utf8(digest_folder))
    prune_staged_runtimes(support_dir() / "runtime", digest_folder);
}

// The gated configuration with a fresh controller port and secret, written for the core.
protocol::Result<StartPlan> Supervisor::start_prepare(const std::string& config, uid_t uid) {
  base::Clock& clk = clock();
  const auto t = clk.now();
  auto port = loopback_port();
  if (!port) return base::fail(start_failed(port.error()));
  // Port and secret go both into the configuration and, through the plan, into the Running record,
  // so callers are told the same values the core is given.
  StartPlan plan{.port = *port, .secret = base::random_secret(), .gated = {}};
  // An error from prepare_config is returned as it is, while the other failures in this step are
  // wrapped as start failures.
  plan.gated = TRY(protocol::prepare_config(config, rule_index(), plan.port, plan.secret));
  auto text = base::dump_pretty(plan.gated);
  if (!text) return base::fail(start_failed(fmt::format(kWriteConfigFailed, text.error().message)));
  if (auto written = write_private(config_path(), *text); !written) {
    return base::fail(start_failed(fmt::format(kWriteConfigFailed, written.error().message)));
  }
  note_for(uid, fmt::format("start 阶段 prepare={}ms", ms(clk.now() - t)));
  return plan;
}

protocol::Result<void> Supervisor::start_check(const fs::path& runtime, uid_t uid) {
  base::Clock& clk = clock();
  const auto t = clk.now();
  base::Output checked = TRY(check_config(runtime, config_path(), clk));
  // The core ran but refused the configuration. The file is removed, and the core's trimmed stderr
  // becomes the text the user sees.
  if (!checked.status.success()) {
    remove_quietly(config_path());
    return base::fail(start_failed(
        fmt::format(kConfigCheckFailed, base::trim_unicode_space(base::lossy_utf8(checked.err)))));
  }
  note_for(uid, fmt::format("start 阶段 check={}ms", ms(clk.now() - t)));
  return {};
}

// Stops the tunnel core of the other installed application, if one runs.
protocol::Result<void> Supervisor::start_take_over(uid_t uid) {
  base::Clock& clk = clock();
  const auto t = clk.now();
  // Three outcomes: an error, an empty optional when no other tunnel was running, or the name of
  // the one stopped. This runs after the configuration check, so a bad configuration never costs
  // the other application its tunnel.
  auto taken = conflict::take_over(support_dir(), clk);
  if (!taken) {
    note_for(uid, fmt::format("[warn] 接管失败：{}", taken.error()));
    remove_quietly(config_path());
    return base::fail(start_failed(fmt::format(kTakeOverFailed, taken.error())));
  }
  if (*taken) {
    note_for(uid, fmt::format("检测到另一个应用的隧道，已停止 {} 的内核并接管 耗时={}ms", **taken,
                              ms(clk.now() - t)));
  }
  return {};
}

// The core, its output to the user's "sing-box" log when that can be opened, else discarded.
protocol::Result<base::Child> Supervisor::start_spawn(const fs::path& runtime, uid_t uid) {
  base::Clock& clk = clock();
  std::shared_ptr<UserLogs> logs = logs_for(uid);
  // Set only once the log is open, so a value here also guarantees that logs is not null. It ties
  // the capture thread to this run of the core.
  std::optional<std::uint64_t> generation;
  if (!logs) {
    note_for(uid, "用户日志目录不可用，sing-box 输出将被丢弃");
  } else {
    note_for(uid, fmt::format("sing-box 日志={}", trust::display(logs->sing_box_path())));
    auto begun = logs->begin_sing_box();
    if (begun) {
      generation = *begun;
    } else {
      note_for(uid, fmt::format("sing-box 日志打开失败，输出丢弃：{}", begun.error()));
    }
  }

  const auto t = clk.now();
  // A placeholder, overwritten on both branches below.
  base::Result<base::Child> child = base::fail(base::Error::other("not started"));
  if (generation) {
    base::Command command;
    command.argv = {runtime.string(), "run", "-c", config_path().string()};
    child = spawn_with_pipe(command, logs, *generation);
    // Logging is optional for the tunnel. Any failure of the piped spawn, whether of the pipe, the
    // thread or the process, leads to a second try without a log, and only the error of that try
    // can fail the start.
    if (!child) {
      note_for(uid, fmt::format("日志管道不可用，输出丢弃：{}", child.error().message));
      child = spawn_without_log(runtime, config_path());
    }
  } else {
    child = spawn_without_log(runtime, config_path());
  }
  if (!child) {
    remove_quietly(config_path());
    return base::fail(start_failed(fmt::format(kSpawnFailed, child.error().message)));
  }
  note_for(uid, fmt::format("start 阶段 spawn={}ms", ms(clk.now() - t)));
  return std::move(*child);
}

// Starts the forwarder on the tunnel's interface and points the system DNS at it, or at the
// public resolver without it; gives all of it back when a stop came in meanwhile.
protocol::Result<DnsState> Supervisor::start_dns(const base::json& gated, pid_t pid, uid_t uid) {
  base::Clock& clk = clock();
  const auto dns_start = clk.now();
  std::optional<int> index;
  // The interface appears some time after the core starts. Eleven tries with ten pauses of 100 ms
  // give it about one second, and an index still empty then is passed on as such.
  for (int attempt = 0; attempt < 11; ++attempt) {
    if (attempt > 0) clk.sleep_for(milliseconds(100));
    index = dns().tun_index(gated);
    if (index) break;
  }
  std::vector<std::string> targets;
  bool forwarder = false;
  if (auto started = dns().forwarder_start(index); started) {
    forwarder = true;
    note_for(uid, fmt::format("DNS 转发器已启动 listen={} utun_index={}",
                              dns().forwarder_listen_addr(), optional_index(index)));
    const auto identity = zorv_tun::identity::try_identity();
    // The forwarder stands first because targets.front() is recorded below as the address that
    // recheck_dns looks for.
    targets = {std::string(identity->dns_forwarder_ip), std::string(kPublicResolver)};
  } else {
    note_for(uid,
             fmt::format("[warn] DNS 转发器未启动，回退到直接改公网 DNS：{}", started.error()));
    targets = {std::string(kPublicResolver)};
  }
  DnsState hijack = dns().activate_with_targets(targets);

  // A stop that landed after the registration has already given the DNS back and stopped the
  // core; taking the DNS over now would leave the machine resolving through nothing.
  bool still_ours = !m_stop_requested.load();
  if (still_ours) {
    // Comparing pids catches more than a stop: status() empties m_child when it finds the core
    // ended, and a newer core would carry another pid.
    std::lock_guard lock(m_child_mutex);
    still_ours = m_child.has_value() && m_child->pid() == pid;
  }
  if (!still_ours) {
    // The DNS is given back before the forwarder goes, so lookups are not pointed at an address
    // where nothing answers.
    if (hijack.applied) dns().restore(std::nullopt);
    dns().forwarder_stop();
    note_for(uid, fmt::format("start 在 DNS 接管后被停止请求取消 pid={}", pid));
    return base::fail(start_failed(std::string(kStartCancelled)));
  }

  // A takeover that did not apply does not fail the start: the tunnel stays up, and the returned
  // state carries the reason. The forwarder is stopped, since the system DNS was not pointed at
  // it.
  if (hijack.applied) {
    (void)dns().flush_system_dns_within(std::nullopt);
  } else {
    dns().forwarder_stop();
    if (auto fixed = dns().ensure_no_dangling_loopback_within(std::nullopt); !fixed) {
      note_for(uid, fmt::format("[warn] 回环兜底改写失败：{}", fixed.error()));
    }
    note_for(uid, fmt::format("[warn] 系统 DNS 未接管（连接照常，国外网站可能较慢）：{}",
                              hijack.reason.value_or("未知原因")));
  }
  {
    std::lock_guard lock(m_takeover_mutex);
    // With the forwarder running but the takeover refused this is "none", not "forwarder";
    // recheck_dns rebuilds the forwarder only for the latter.
    const char* via = !hijack.applied ? "none" : forwarder ? "forwarder" : "system";
    // Setting last_check to now delays the first re-check by a full 5 s, and also tells this
    // takeover apart from earlier ones in recheck_dns.
    m_takeover =
        DnsTakeover{.dns = hijack, .target = targets.front(), .via = via, .last_check = clk.now()};
  }
  note_for(uid, fmt::format("start 阶段 dns={}ms", ms(clk.now() - dns_start)));
  return hijack;
}

protocol::Result<void> Supervisor::register_child(base::Child child, const Running& running,
                                                  uid_t uid) {
  // Both locks are held so that the child and its Running record appear together. Testing the flag
  // under the child mutex closes a gap: a stop that raises the flag before taking this mutex is
  // either seen here or finds the child registered.
  std::unique_lock child_lock(m_child_mutex);
  std::unique_lock running_lock(m_running_mutex);
  if (m_stop_requested.load()) {
    // The locks are dropped before the kill and the wait, so status() is not held up. The child
    // was never stored, so this function is the only one that can reap it.
    running_lock.unlock();
    child_lock.unlock();
    (void)child.kill(SIGKILL);
    (void)child.wait();
    remove_quietly(config_path());
    remove_quietly(pid_path());
    note_for(uid, fmt::format("start 在 spawn 后被停止请求取消 pid={}", running.pid));
    return base::fail(start_failed(std::string(kStartCancelled)));
  }
  m_child = std::move(child);
  m_running = running;
  return {};
}

// Safe to call with no core running: the files, the DNS and the takeover record are still cleaned
// up. The order is core, files, DNS, then the leftover report.
void Supervisor::stop_child(std::string_view reason) {
  base::Clock& clk = clock();
  const auto t0 = clk.now();
  const std::uint64_t counter = m_start_count.load();
  std::optional<base::Child> child;
  {
    std::unique_lock lock(m_child_mutex);
    // The exchange lets exactly one of several concurrent stops own the core. It is then ended
    // outside the lock, because that can take 5 s, while m_children_ending tells the other stops
    // that it is still dying.
    child = std::exchange(m_child, std::nullopt);
    if (child) {
      ++m_children_ending;
    } else if (m_children_ending > 0) {
      // Another stop is ending the core. Whoever called this one may exit next ("restart",
      // the termination signal), and the core must not outlive the helper.
      lock.unlock();
      note(fmt::format("[diag] stop 原因={} 等待另一个 stop 结束子进程", reason));
      lock.lock();
      // The predicate is tested before sleeping, so a core that ended while the lock was released
      // for the note does not leave this call waiting.
      m_child_ended.wait(lock, [this] { return m_children_ending == 0; });
    }
  }
  {
    std::lock_guard lock(m_running_mutex);
    m_running.reset();
  }
  const std::string description = child ? end_child(*child, clk) : std::string("无子进程");
  if (child) {
    // Destroyed before the count drops, so a waiter that wakes finds the process reaped and its
    // handle gone.
    child.reset();
    std::lock_guard lock(m_child_mutex);
    --m_children_ending;
    m_child_ended.notify_all();
  }
  // A different count means that a newer start has begun and the files may already be its own. A
  // stop made by start() itself reads the count after it was raised, so the old files are removed
  // in that case.
  if (m_start_count.load() == counter) {
    remove_quietly(config_path());
    remove_quietly(pid_path());
  }

  const auto dns_start = clk.now();
  std::vector<std::string> report = dns().restore(t0 + kStopDnsBudget);
  // Only after the restore, for the same reason as in start_dns: the system must stop asking the
  // forwarder before it goes away.
  dns().forwarder_stop();
  if (auto fixed = dns().ensure_no_dangling_loopback_within(std::nullopt); !fixed) {
    note(fmt::format("[warn] 停止时回环兜底改写失败：{}", fixed.error()));
  }
  const auto dns_ms = ms(clk.now() - dns_start);
  {
    std::lock_guard lock(m_takeover_mutex);
    // Clears via as well, which status() keeps when the core ends by itself.
    m_takeover = {};
  }
  note(fmt::format("[diag] stop 原因={} 模式=tun 子进程={} DNS耗时={}ms 总耗时={}ms", reason,
                   description, dns_ms, ms(clk.now() - t0)));
  log_restore("stop", report);

  note_utun_leftovers();
}

// The routes and devices of a tunnel that a stop should have taken away.
void Supervisor::note_utun_leftovers() {
  std::size_t routes = 0;
  const std::string table = run_tool_output("/usr/sbin/netstat", {"-rn", "-f", "inet"});
  for (std::string_view line : base::text::lines_of(table)) {
    const auto parts = base::text::words_of(line);
    if (parts.size() >= 4 && parts[3].starts_with("utun")) ++routes;
  }
  const auto devices = diag_utun_interfaces(run_tool_output("/sbin/ifconfig", {"-a"}));
  if (routes == 0) {
    note(fmt::format("[diag] stop 路由与设备 utun 设备={} 残留utun路由=0", debug_list(devices)));
  } else {
    note(fmt::format("[warn] stop 残留 utun 路由={} 条 utun 设备={}", routes, debug_list(devices)));
  }
}

// More than a getter: it reaps a core that ended by itself, gives the DNS back then, and runs a
// due DNS re-check on the caller's thread. The locks are taken one after another, never nested,
// and none is held during DNS work.
std::optional<Running> Supervisor::status() {
  bool gone = false;
  {
    std::lock_guard lock(m_child_mutex);
    if (!m_child) return std::nullopt;
    auto ended = m_child->try_wait();
    // A failed wait counts as an ended core as well, since nothing could be said about it any
    // more.
    if (!ended || *ended) {
      m_child.reset();
      gone = true;
    }
  }
  if (gone) {
    {
      std::lock_guard lock(m_running_mutex);
      m_running.reset();
    }
    {
      // The way the DNS was taken over stays until the next stop, start or helper start.
      std::lock_guard lock(m_takeover_mutex);
      m_takeover = DnsTakeover{.via = m_takeover.via};
    }
    log_restore("子进程退出", dns().restore(std::nullopt));
    return std::nullopt;
  }

  // The takeover a re-check that is due is about.
  DnsTakeover checked;
  bool due = false;
  {
    std::lock_guard lock(m_takeover_mutex);
    const auto now = clock().now();
    if (m_takeover.dns && m_takeover.target &&
        (!m_takeover.last_check || now - *m_takeover.last_check >= kDnsRecheck)) {
      // Stamped under the lock before the re-check runs, so a second status() call at the same
      // time does not start another. The copy carries the stamp by which recheck_dns recognises
      // its takeover.
      m_takeover.last_check = now;
      checked = m_takeover;
      due = true;
    }
  }
  if (due) recheck_dns(checked);
  std::lock_guard lock(m_running_mutex);
  // Read after the re-check, so a stop that ran meanwhile shows up as an empty result.
  return m_running;
}

// Re-checks the takeover `checked`: rebuilds a forwarder that stopped, then asks whether the
// system DNS still holds the target. The outcome is stored only while that takeover still
// holds, never into one that a stop cleared or a start replaced meanwhile.
void Supervisor::recheck_dns(const DnsTakeover& checked) {
  // Call this with m_takeover_mutex held. Each start and each due re-check sets a new last_check,
  // so an equal stamp means that nothing newer has replaced the record.
  const auto still_checked = [&] {
    return m_takeover.dns && m_takeover.target == checked.target &&
           m_takeover.last_check == checked.last_check;
  };
  if (checked.via == std::optional<std::string>("forwarder")) {
    // Stays empty when the configuration cannot be read or parsed; a running forwarder then keeps
    // the interface it has.
    std::optional<int> index;
    if (auto text = base::read_file(config_path())) {
      if (auto parsed = base::parse_json(*text)) index = dns().tun_index(*parsed);
    }
    if (!dns().forwarder_is_running()) {
      if (auto rebuilt = dns().forwarder_start(index); !rebuilt) {
        {
          DnsState failed{false, fmt::format(kForwarderStopped, rebuilt.error())};
          std::lock_guard lock(m_takeover_mutex);
          // Stored and logged only on a change, so a forwarder that keeps failing with the same
          // error is reported once, not every 5 s.
          if (still_checked() && m_takeover.dns != failed) {
            log_line(fmt::format("DNS 转发器重建失败：{}", rebuilt.error()));
            m_takeover.dns = failed;
          }
        }
        if (auto fixed = dns().ensure_no_dangling_loopback_within(std::nullopt); !fixed) {
          log_line(fmt::format("回环兜底改写失败：{}", fixed.error()));
        }
        return;
      }
      log_line("DNS 转发器已重建");
    }
    // Done even when the forwarder never stopped, so that it follows the index found just now.
    if (dns().forwarder_is_running() && index) dns().forwarder_set_utun(index);
  }

  auto applied = dns().target_still_applied(*checked.target);
  // A failed query says nothing about the DNS, so the stored state is left as it was.
  if (!applied) {
    log_line(fmt::format("复核系统 DNS 失败：{}", applied.error()));
    return;
  }
  // Works in both directions: a target that vanished turns the state off, and one that came back
  // turns it on again.
  DnsState now =
      *applied ? DnsState{true, std::nullopt} : DnsState{false, std::string(kDnsChangedMeanwhile)};
  std::lock_guard lock(m_takeover_mutex);
  if (still_checked() && m_takeover.dns != now) {
    log_line(*applied ? "系统 DNS 已重新含我们写入的地址，恢复接管状态"
                      : "系统 DNS 已不再含我们写入的地址（连接期间网络或 DNS 设置变了）");
    m_takeover.dns = now;
  }
}

void Supervisor::sweep_stale() {
  if (auto text = base::read_file(pid_path())) {
    auto lines = base::text::lines_of(*text);
    // Pads a short file with empty lines so that the three reads below stay in range. A file with
    // only a pid gives an empty exe and is skipped.
    lines.resize(std::max<std::size_t>(lines.size(), 3));
    auto pid = base::text::parse_u32(base::trim_unicode_space(lines[0]));
    const std::string started(base::trim_unicode_space(lines[1]));
    const std::string exe(base::trim_unicode_space(lines[2]));
    // Pid 0 must be kept out, because kill would take it as the helper's own process group.
    if (pid && *pid > 0 && !exe.empty()) {
      const pid_t p = static_cast<pid_t>(*pid);
      auto actual = process_exe(p);
      // Each path being a prefix of the other means that they are equal component by component.
      // Together with the start time this rules out a reused pid.
      if (actual && trust::starts_with_components(*actual, exe) &&
          trust::starts_with_components(exe, *actual) && ps_start(p) == started) {
        log_line(fmt::format("收掉上次遗留的 sing-box pid={}", *pid));
        ::kill(p, SIGTERM);
        const auto deadline = clock().now() + kStopGrace;
        for (;;) {
          if (clock().now() >= deadline) {
            ::kill(p, SIGKILL);
            break;
          }
          // The core was started by an earlier helper process, so it is no child of this one and
          // cannot be waited for. Signal 0 only asks whether the pid still exists.
          if (::kill(p, 0) != 0) break;
          clock().sleep_for(milliseconds(100));
        }
      }
    }
  }
  // Read from the old configuration, so it must come before the loop below deletes that file.
  auto peer = dns().legacy_peer_from_config(config_path());
  (void)dns().restore_or_clear(peer, [this](std::string_view line) { note(line); });
  if (auto fixed = dns().ensure_no_dangling_loopback_within(std::nullopt); !fixed) {
    note(fmt::format("[warn] 启动清扫时回环兜底改写失败：{}", fixed.error()));
  }
  for (const fs::path& path : {config_path(), pid_path()}) {
    std::error_code ec;
    // remove returns false without an error when the file was not there, so a tidy start logs
    // nothing.
    if (fs::remove(path, ec)) {
      log_line(fmt::format("清理残留 {}", trust::display(path)));
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      log_line(fmt::format("清理 {} 失败：{}", trust::display(path), ec.message()));
    }
  }
}

}  // namespace zorv_tun::helper::macos
