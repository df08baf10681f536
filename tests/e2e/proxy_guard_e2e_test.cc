// System-proxy recovery end to end: a real process enables the system proxy through
// `ProxyController` (which starts the proxy guard through the launchctl stand-in) and dies;
// the guard, or the next start of the application, puts the settings back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "sim/testing/network_services.h"
#include "sim/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zorv_sim::testing::proxy;
using zorv_sim::testing::SandboxEnv;

// Generous: every networksetup call is a process of its own, slow under sanitizers.
constexpr auto kDeadline = std::chrono::seconds(120);

bool wait_until(const std::function<bool()>& done) { return base::eventually(done, kDeadline); }

class ProxyGuardE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process stands in for launchd as the reaper of what a killed application leaves
    // behind: its networksetup calls that still run come here, not to init, which on some
    // machines reaps them only every few seconds, while a recovery waits for the application's
    // process group to empty. The launchd stand-ins of earlier tests, taken in as well, are
    // reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    macos_dir = sandbox.root() / "Applications/zorv-cli.app/Contents/MacOS";
    app = macos_dir / "zorv-proxy-e2e-app";
    guard = macos_dir / "zorv-cli-proxy-guard";
    ASSERT_TRUE(fs::exists(guard)) << "the bundle mimic ships the guard";
    fs::copy_file(ZORV_PROXY_E2E_APP, app, fs::copy_options::overwrite_existing);
    data_dir = sandbox.home() / ".zorv-cli";
    // Wi-Fi and Ethernet: the two services with settings to put back.
    initial = zorv_sim::testing::users_services();
    initial.erase(2);
    set_services(initial);
  }

  void TearDown() override {
    if (m_app) kill_app();
    if (m_orphans.joinable()) m_orphans.join();
    // A guard still waiting on a lease is ended by its pid.
    const base::json job = guard_job();
    if (job.is_object() && job["pid"].is_number_integer()) ::kill(job["pid"].get<int>(), SIGTERM);
  }

  void set_services(const base::json& services) {
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "networksetup.json",
                                 base::json{{"services", services}}.dump(2)));
  }
  base::json services() { return sandbox.state("networksetup")["services"]; }
  base::json guard_job() {
    const base::json state = sandbox.state("launchd");
    const std::string domain = "gui/" + std::to_string(::getuid());
    if (!state.is_object() || !state["domains"].is_object() || !state["domains"].contains(domain)) {
      return nullptr;
    }
    return state["domains"][domain].value("com.zorv.cli.proxyguard", base::json());
  }
  int guard_pid() {
    const base::json job = guard_job();
    return job.is_object() && job["pid"].is_number_integer() ? job["pid"].get<int>() : 0;
  }
  // Whether the guard that launchd started holds its lock. Launchd names the guard's pid as
  // soon as it has spawned it, before the guard has set up its signal handling; the guard
  // takes its lock only after that. From then on a SIGTERM ends it in order and a second guard
  // finds it running.
  bool guard_holds_its_lock() {
    const int pid = guard_pid();
    struct stat lock {};
    if (pid == 0 || ::stat((data_dir / "proxy-guard.lock").c_str(), &lock) != 0) return false;
    std::istringstream locks(base::read_file("/proc/locks").value_or(""));
    std::string line;
    while (std::getline(locks, line)) {
      // "7: FLOCK  ADVISORY  WRITE 4242 fd:01:917 0 EOF" (the device in hex, the inode not)
      std::istringstream fields(line);
      std::string id, kind, mode, access, owner, file;
      fields >> id >> kind >> mode >> access >> owner >> file;
      if (kind == "FLOCK" && owner == std::to_string(pid) &&
          file.ends_with(":" + std::to_string(lock.st_ino))) {
        return true;
      }
    }
    return false;
  }
  base::json report() {
    auto text = base::read_file(data_dir / "proxy-recovery-report.json");
    if (!text) return nullptr;
    return base::parse_json(*text).value_or(base::json());
  }
  fs::path lease() { return data_dir / "proxy-lease.json"; }

  // Starts the application as launchd does, leading a session and process group of its own.
  void start_app(const fs::path& marker) {
    base::Command command;
    command.argv = {app.string(), "enable", "17890", marker.string()};
    command.out = base::Stdio::null();
    command.err = base::Stdio::inherit();
    command.session = base::Session::kNew;
    auto child = base::Child::spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    m_app.emplace(std::move(*child));
  }

  // Starts the application, waits until its system proxy is applied and the guard runs.
  void enable_in_app() {
    const fs::path marker = sandbox.root() / "tmp" / "enabled";
    ASSERT_NO_FATAL_FAILURE(start_app(marker));
    ASSERT_TRUE(wait_until([&] {
      auto ended = m_app->try_wait();
      return fs::exists(marker) || !ended || *ended;
    }));
    ASSERT_TRUE(fs::exists(marker)) << "the application could not enable the system proxy";
    ASSERT_EQ(services()[0]["web"], proxy(true, "127.0.0.1", 17890));
    ASSERT_TRUE(fs::exists(lease()));
    ASSERT_TRUE(wait_until([&] { return guard_holds_its_lock(); })) << guard_job().dump();
  }

  // Starts the application with each "-setwebproxy" held for 3 s and waits until its first
  // one runs, its lease already on disk: a kill now lands in the middle of a settings change.
  void start_app_in_a_slow_call() {
    sandbox.set_knobs("networksetup", {{"hang", {{"-setwebproxy", 3}}}});
    ASSERT_NO_FATAL_FAILURE(start_app(sandbox.root() / "tmp" / "enabled"));
    const fs::path calls = sandbox.state_dir() / "networksetup.calls";
    ASSERT_TRUE(wait_until([&] {
      return base::read_file(calls).value_or("").find("-setwebproxy") != std::string::npos;
    }));
    ASSERT_TRUE(fs::exists(lease()));
  }

  // Kills the application; its calls still running are reaped as they end.
  void kill_app() {
    ASSERT_TRUE(m_app);
    ASSERT_TRUE(m_app->kill(SIGKILL));
    (void)m_app->wait();
    const pid_t group = m_app->pid();
    m_app.reset();
    if (m_orphans.joinable()) m_orphans.join();
    m_orphans = std::thread([group] {
      while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
      }
    });
  }

  // Waits until the guard that launchd started has ended; its exit status.
  int wait_for_guard_exit() {
    EXPECT_TRUE(wait_until([&] {
      const base::json job = guard_job();
      return job.is_object() && job["pid"].is_null() && job["last_exit_status"].is_number_integer();
    })) << guard_job().dump();
    return guard_job().value("last_exit_status", -1000);
  }

  // Runs the guard program directly, as launchd would, and returns its exit status.
  base::ExitStatus run_guard() {
    base::Command command;
    command.argv = {guard.string()};
    command.out = base::Stdio::null();
    command.err = base::Stdio::inherit();
    auto out = base::run(command, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
    EXPECT_TRUE(out) << out.error().message;
    return out ? out->status : base::ExitStatus{};
  }

  // Runs the recovery that the application's next start does; it must succeed.
  void recover_at_start() {
    base::Command command;
    command.argv = {app.string(), "recover"};
    command.err = base::Stdio::inherit();
    auto out = base::run(command);
    ASSERT_TRUE(out && out->status.success());
  }

  void stop_launched_guard() {
    const int pid = guard_pid();
    ASSERT_NE(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_for_guard_exit(), 0) << "SIGTERM ends the guard with status 0";
  }

  SandboxEnv sandbox;
  fs::path macos_dir;
  fs::path app;
  fs::path guard;
  fs::path data_dir;
  base::json initial;
  std::optional<base::Child> m_app;
  std::thread m_orphans;
};

TEST_F(ProxyGuardE2eTest, GuardRestoresEveryServiceAfterTheApplicationIsKilled) {
  enable_in_app();
  kill_app();
  EXPECT_EQ(wait_for_guard_exit(), 0);
  EXPECT_EQ(services(), initial);
  const base::json written = report();
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written["status"], "restored");
  EXPECT_EQ(written["endpoint"], "127.0.0.1:17890");
  EXPECT_EQ(written["current"], "corp:3128");
  EXPECT_TRUE(written["error"].is_null());
  EXPECT_EQ(written["source"], "watchdog");
  EXPECT_FALSE(fs::exists(lease()));
  const std::string log = base::read_file(data_dir / "logs" / "proxy-guard.log").value_or("");
  EXPECT_NE(log.find("[INFO] 处理完成：Restored（当前 Some(\"corp:3128\")）"), std::string::npos)
      << log;
}

// What a restore that was cut off after its first service leaves: Wi-Fi has its own settings
// back, Ethernet still points at the application's endpoint.
base::json partly_restored(const base::json& initial) {
  base::json services = initial;
  for (const char* kind : {"web", "secure", "socks"}) {
    services[1][kind] = proxy(true, "127.0.0.1", 17890);
  }
  services[1]["auto_proxy"]["enabled"] = false;
  return services;
}

TEST_F(ProxyGuardE2eTest, GuardFinishesARestoreCutOffAfterTheFirstService) {
  enable_in_app();
  set_services(partly_restored(initial));
  kill_app();
  EXPECT_EQ(wait_for_guard_exit(), 0);
  EXPECT_EQ(services(), initial) << "the second service's remembered proxy is back too";
  EXPECT_EQ(report()["status"], "restored");
  EXPECT_FALSE(fs::exists(lease()));
}

TEST_F(ProxyGuardE2eTest, StartupFinishesARestoreCutOffAfterTheFirstService) {
  enable_in_app();
  stop_launched_guard();
  set_services(partly_restored(initial));
  kill_app();
  ASSERT_NO_FATAL_FAILURE(recover_at_start());
  EXPECT_EQ(services(), initial);
  EXPECT_FALSE(fs::exists(lease()));
}

// The application is killed while its first "-setwebproxy" is still running; that call lands
// seconds later, after the guard has already looked at the settings once.
TEST_F(ProxyGuardE2eTest, GuardWaitsForACallTheDeadApplicationStarted) {
  ASSERT_NO_FATAL_FAILURE(start_app_in_a_slow_call());
  ASSERT_TRUE(wait_until([&] { return guard_pid() != 0; })) << guard_job().dump();
  kill_app();
  // The call already asleep keeps its pause; the guard's own calls run at once.
  sandbox.set_knobs("networksetup", base::json::object());
  EXPECT_EQ(wait_for_guard_exit(), 0);
  EXPECT_EQ(services(), initial);
  EXPECT_EQ(report()["status"], "restored");
  EXPECT_FALSE(fs::exists(lease()));
}

// Start-up recovery waits for such a call too. No guard runs here (the bundle has none), so the
// next start is the only recovery; it runs while the dead application's call is still asleep.
TEST_F(ProxyGuardE2eTest, StartupWaitsForACallTheDeadApplicationStarted) {
  fs::remove(guard);
  ASSERT_NO_FATAL_FAILURE(start_app_in_a_slow_call());
  const pid_t owner_group = m_app->pid();
  kill_app();
  // The call already asleep keeps its pause; the recovery's own calls run at once.
  sandbox.set_knobs("networksetup", base::json::object());
  ASSERT_NO_FATAL_FAILURE(recover_at_start());
  // Judged only after the dead application's call has landed, whenever that is.
  ASSERT_TRUE(wait_until([&] { return !base::process_group_exists(owner_group); }));
  EXPECT_EQ(services(), initial);
  EXPECT_FALSE(fs::exists(lease()));
}

// Another proxy program took the settings over: none points at the application any more.
// (A setting still on the application's endpoint would mean the restore is not done.)
TEST_F(ProxyGuardE2eTest, GuardLeavesAProxyTheUserChangedMeanwhile) {
  enable_in_app();
  base::json changed = services();
  for (auto& service : changed) {
    for (const char* kind : {"web", "secure", "socks"}) service[kind] = proxy(true, "other", 8080);
  }
  set_services(changed);
  kill_app();
  EXPECT_EQ(wait_for_guard_exit(), 0);
  EXPECT_EQ(services(), changed);
  EXPECT_EQ(report()["status"], "left_alone");
  EXPECT_EQ(report()["current"], "other:8080");
  EXPECT_FALSE(fs::exists(lease()));
}

TEST_F(ProxyGuardE2eTest, CorruptLeaseIsDroppedAndReported) {
  enable_in_app();
  ASSERT_TRUE(base::write_file(lease(), "{\"schema\": 1"));
  kill_app();
  EXPECT_EQ(wait_for_guard_exit(), 0);
  const base::json written = report();
  EXPECT_EQ(written["status"], "failed");
  EXPECT_EQ(written["endpoint"], "");
  EXPECT_EQ(written["current"], "127.0.0.1:17890");
  EXPECT_TRUE(written["error"].get<std::string>().starts_with("代理租约无法解析："))
      << written.dump();
  EXPECT_FALSE(fs::exists(lease()));
}

TEST_F(ProxyGuardE2eTest, SecondGuardExits75WhileTheFirstRuns) {
  enable_in_app();
  EXPECT_EQ(run_guard().code, 75);
  const std::string log = base::read_file(data_dir / "logs" / "proxy-guard.log").value_or("");
  EXPECT_NE(log.find("[INFO] 另一个看门狗已在运行，稍后重试"), std::string::npos) << log;
  kill_app();
  EXPECT_EQ(wait_for_guard_exit(), 0);
  EXPECT_EQ(services(), initial);
}

TEST_F(ProxyGuardE2eTest, GuardWithoutLeaseEndsAfterThreeChecks) {
  EXPECT_EQ(run_guard().code, 0);
  EXPECT_TRUE(report().is_null()) << "no report without a lease";
}

TEST_F(ProxyGuardE2eTest, FreshStartRecoversFirstAndTheGuardFindsNothing) {
  enable_in_app();
  stop_launched_guard();
  kill_app();
  ASSERT_NO_FATAL_FAILURE(recover_at_start());
  EXPECT_EQ(services(), initial);
  EXPECT_FALSE(fs::exists(lease()));
  EXPECT_EQ(run_guard().code, 0);
  EXPECT_TRUE(report().is_null());
}

TEST_F(ProxyGuardE2eTest, GuardReportsSettingsAlreadyBack) {
  enable_in_app();
  stop_launched_guard();
  kill_app();
  set_services(initial);  // put back by someone else before the guard looked
  EXPECT_EQ(run_guard().code, 0);
  EXPECT_EQ(report()["status"], "already_restored");
  EXPECT_EQ(report()["current"], "corp:3128");
  EXPECT_FALSE(fs::exists(lease()));
}

// Starts the guard agent from the application; stdout and stderr of that run.
base::Output ensure_guard(const fs::path& app) {
  base::Command command;
  command.argv = {app.string(), "ensure-guard"};
  auto out = base::run(command);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : base::Output{};
}

TEST_F(ProxyGuardE2eTest, GuardLaunchWaitsForApproval) {
  sandbox.set_knobs("smappservice", {{"requires_approval", true}});
  EXPECT_EQ(ensure_guard(app).out,
            "error: 代理崩溃恢复还在等系统批准；在「系统设置 › 登录项与扩展」里允许 zorv-cli\n");
  EXPECT_EQ(guard_pid(), 0) << "nothing was kick-started";
}

TEST_F(ProxyGuardE2eTest, GuardLaunchMovesAnOlderPerUserAgentAside) {
  const fs::path legacy = sandbox.home() / "Library/LaunchAgents/com.zorv.cli.proxyguard.plist";
  fs::create_directories(legacy.parent_path());
  ASSERT_TRUE(base::write_file(legacy, "<plist/>"));
  const base::Output out = ensure_guard(app);
  EXPECT_EQ(out.out, "ok\n") << out.err;
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(out.err.find("INFO zorv_cli_lib::proxy::guard_launch 已迁移旧版代理看门狗任务（" +
                         legacy.string() + "）"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(wait_for_guard_exit(), 0) << "the kick-started guard finds no lease and ends";
}

}  // namespace
