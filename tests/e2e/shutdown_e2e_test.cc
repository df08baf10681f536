// The way out of the application, through its headless protocol: a closed window only hides,
// a failed tray connect shows the window and reports "action-error", and every quit (tray,
// end of input, SIGTERM, SIGHUP) takes the connection down before the process exits with
// status 0.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "base/fs.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/headless_app.h"

namespace {

using Json = base::ordered_json;
using zorv_e2e::HeadlessApp;
using zorv_e2e::ReachableNode;

constexpr const char* kMenuQuit = "zorv-cli: 菜单退出，先拆隧道\n";
constexpr const char* kExitRequest = "zorv-cli: 收到退出请求，先拆隧道\n";
constexpr const char* kExit = "zorv-cli: 退出，同步停隧道\n";
constexpr const char* kWaitsForExit = "zorv-cli: 正在运行的实例正在退出，等它结束再启动\n";
// A connect's core takes the first free port of a fixed mixed range that every run on this
// machine shares, and binds it a moment after the application found it free: another run's
// core may take it in between. Each test has loopback ports of its own, entered before
// anything binds or starts.
constexpr const char* kOwnPorts =
    "each test takes the mixed ports in a network namespace of its own";

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

bool web_proxy_enabled(const zorv_sim::testing::SandboxEnv& sandbox) {
  const base::json state = sandbox.state("networksetup");
  for (const auto& service : state["services"]) {
    if (service["web"]["enabled"] == true) return true;
  }
  return false;
}

TEST(Shutdown, CloseHidesATrayConnectFailureShowsTheWindowAndQuitRunsOnce) {
  ASSERT_EQ(zorv_tun::helper::testing::enter_private_network(), "") << kOwnPorts;
  zorv_sim::testing::SandboxEnv sandbox;
  HeadlessApp app(sandbox);
  ASSERT_TRUE(app.wait_for_line(Json{{"window", "shown"}}));

  std::size_t from = app.lines().size();
  app.send(Json{{"window", "close"}});
  ASSERT_TRUE(app.wait_for_line(Json{{"window", "hidden"}}, from));
  // Still running: the tray brings the window back.
  from = app.lines().size();
  app.send(Json{{"tray", "tray-show"}});
  ASSERT_TRUE(app.wait_for_line(Json{{"window", "shown"}}, from));

  app.send(Json{{"window", "close"}});
  from = app.lines().size();
  app.send(Json{{"tray", "tray-connect"}});
  auto error = app.wait_for(
      [](const Json& line) { return line.value("event", "") == "action-error"; }, from);
  ASSERT_TRUE(error);
  const Json payload = app.lines()[*error]["payload"];
  EXPECT_EQ(payload, (Json{{"code", "NOT_FOUND"},
                           {"message", "还没有选中配置"},
                           {"reason", ""},
                           {"hint", "打开主界面，选一套配置再连接。"}}));
  auto shown = app.wait_for_line(Json{{"window", "shown"}}, from);
  ASSERT_TRUE(shown);
  EXPECT_LT(*shown, *error) << "the window is shown before the error reaches it";

  app.send(Json{{"tray", "tray-quit"}});
  app.send(Json{{"tray", "tray-quit"}});
  const base::ExitStatus status = app.finish();
  EXPECT_TRUE(status.success()) << status.describe();
  const std::string err = app.stderr_text();
  EXPECT_EQ(count(err, kMenuQuit), 1u) << err;
  EXPECT_EQ(count(err, kExitRequest), 0u) << err;
  EXPECT_EQ(count(err, kExit), 1u) << err;
}

// Whether `pid` still runs: gone, or a zombie that only waits for its parent to reap it.
bool process_runs(pid_t pid) {
  auto stat = base::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const auto end = stat->rfind(')');
  return end == std::string::npos || stat->substr(end + 2, 1) != "Z";
}

// The termination signals of a log-out, a shutdown, a closed terminal or a package manager.
class ShutdownSignal : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignal, TakesTheQuitRoadRestoresTheSystemProxyAndStopsTheCore) {
  ASSERT_EQ(zorv_tun::helper::testing::enter_private_network(), "") << kOwnPorts;
  zorv_sim::testing::SandboxEnv sandbox;
  ReachableNode node;
  HeadlessApp app(sandbox);
  const std::string id = zorv_e2e::import_proxy_profile(app, sandbox, node);
  auto connected = app.invoke("connect", {{"id", id}});
  ASSERT_EQ(connected["ok"].value("state", ""), "connected") << connected.dump();
  ASSERT_TRUE(web_proxy_enabled(sandbox));
  const pid_t core = connected["ok"].value("pid", -1);
  ASSERT_TRUE(process_runs(core)) << connected.dump();

  ASSERT_EQ(::kill(app.pid(), GetParam()), 0);
  const base::ExitStatus status = app.finish();
  EXPECT_TRUE(status.success()) << status.describe();
  const std::string err = app.stderr_text();
  EXPECT_EQ(count(err, kExitRequest), 1u) << err;
  EXPECT_EQ(count(err, kExit), 1u) << err;
  EXPECT_LT(err.find(kExitRequest), err.find(kExit)) << err;
  EXPECT_FALSE(web_proxy_enabled(sandbox)) << "the system proxy is put back before the exit";
  EXPECT_FALSE(process_runs(core)) << "the core ends with the application";
}

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

TEST(Shutdown, ATrayQuitDuringAConnectCancelsItAndExitsClean) {
  ASSERT_EQ(zorv_tun::helper::testing::enter_private_network(), "") << kOwnPorts;
  zorv_sim::testing::SandboxEnv sandbox;
  ReachableNode node;
  HeadlessApp app(sandbox);
  const std::string id = zorv_e2e::import_proxy_profile(app, sandbox, node);
  // The core never opens its controller while the test lasts: the connect stays in flight.
  sandbox.set_knobs("stub-core", {{"run", {{"ready_after_ms", 600000}}}});
  const std::size_t from = app.lines().size();
  app.send(Json{{"id", 900}, {"invoke", "connect"}, {"args", {{"id", id}}}});
  ASSERT_TRUE(app.wait_for(
      [](const Json& line) {
        return line.value("event", "") == "connection-changed" &&
               line["payload"].value("state", "") == "connecting";
      },
      from));

  app.send(Json{{"tray", "tray-quit"}});
  const base::ExitStatus status = app.finish();
  EXPECT_TRUE(status.success()) << status.describe();
  // The connect was answered (cancelled, not left hanging) before the exit.
  auto answer = app.wait_for([](const Json& line) { return line.value("id", 0) == 900; }, from);
  EXPECT_TRUE(answer);
  EXPECT_EQ(count(app.stderr_text(), kMenuQuit), 1u);
  EXPECT_FALSE(web_proxy_enabled(sandbox));
}

// The children of `parent` whose command line names `word`.
std::vector<pid_t> children_named(pid_t parent, std::string_view word) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::read_file(entry.path() / "stat");
    auto cmdline = base::read_file(entry.path() / "cmdline");
    if (!stat || !cmdline) continue;
    const auto end = stat->rfind(')');
    if (end == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + end + 2, "%*c %d", &ppid) != 1 || ppid != parent) continue;
    if (cmdline->find(word) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A launch while the running instance is on its way out is not handed to it, to be lost with
// it: the launch waits until that instance has ended and then runs in its place.
TEST(Shutdown, ALaunchWhileTheInstanceQuitsRunsOnceItHasEnded) {
  ASSERT_EQ(zorv_tun::helper::testing::enter_private_network(), "") << kOwnPorts;
  zorv_sim::testing::SandboxEnv sandbox;
  ReachableNode node;
  HeadlessApp first(sandbox);
  const std::string id = zorv_e2e::import_proxy_profile(first, sandbox, node);
  auto connected = first.invoke("connect", {{"id", id}});
  ASSERT_EQ(connected["ok"].value("state", ""), "connected") << connected.dump();
  // The restore of the system proxy hangs: the first instance stays on its way out.
  sandbox.set_knobs("networksetup", {{"hang", {{"*", 3600}}}});
  first.send(Json{{"tray", "tray-quit"}});
  ASSERT_TRUE(
      zorv_e2e::wait_until([&] { return !children_named(first.pid(), "networksetup").empty(); }));

  HeadlessApp second(sandbox);
  ASSERT_TRUE(zorv_e2e::wait_until([&] {
    return !process_runs(second.pid()) ||
           second.stderr_text().find(kWaitsForExit) != std::string::npos;
  }));
  EXPECT_TRUE(process_runs(second.pid())) << "the launch was handed to an instance that quits";

  sandbox.set_knobs("networksetup", base::json::object());
  for (pid_t tool : children_named(first.pid(), "networksetup")) ::kill(tool, SIGKILL);
  EXPECT_TRUE(first.finish().success()) << first.stderr_text();
  EXPECT_FALSE(web_proxy_enabled(sandbox));
  if (process_runs(second.pid())) {
    EXPECT_TRUE(second.invoke("app_info").contains("ok")) << second.stderr_text();
    EXPECT_TRUE(second.finish().success()) << second.stderr_text();
  }
}

// The tray's connect reports its result once more after the connection observer has; a
// disconnect chosen meanwhile must not be followed by that stale "connected".
TEST(Shutdown, ATrayDisconnectRightAfterATrayConnectEndsIdle) {
  ASSERT_EQ(zorv_tun::helper::testing::enter_private_network(), "") << kOwnPorts;
  zorv_sim::testing::SandboxEnv sandbox;
  ReachableNode node;
  HeadlessApp app(sandbox);
  (void)zorv_e2e::import_proxy_profile(app, sandbox, node);
  const auto state_is = [](std::string_view state) {
    return [state](const Json& line) {
      return line.value("event", "") == "connection-changed" &&
             line["payload"].value("state", "") == state;
    };
  };
  const std::size_t from = app.lines().size();
  app.send(Json{{"tray", "tray-connect"}});
  ASSERT_TRUE(app.wait_for(state_is("connected"), from));
  app.send(Json{{"tray", "tray-disconnect"}});
  ASSERT_TRUE(app.wait_for(state_is("idle"), from));
  app.send(Json{{"exit_requested", true}});
  ASSERT_TRUE(app.finish().success()) << app.stderr_text();

  std::vector<std::string> states;
  for (const Json& event : app.events("connection-changed")) {
    states.push_back(event.value("state", ""));
  }
  const auto down = std::find(states.begin(), states.end(), "disconnecting");
  ASSERT_NE(down, states.end());
  EXPECT_EQ(std::find(down, states.end(), "connected"), states.end())
      << fmt::format("{}", fmt::join(states, " "));
  EXPECT_EQ(states.back(), "idle");
}

}  // namespace
