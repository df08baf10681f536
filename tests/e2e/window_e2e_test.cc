// The real window, driven the way a user drives it: WebKitWebDriver starts `zorv-cli` under a
// virtual display in a sandbox with the stub core and the simulators, imports a subscription
// from a provider on 127.0.0.1, connects, tests and switches nodes, disconnects and opens the
// settings. Screenshots land in the build folder ("e2e-screenshots") for people to look at.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"
#include "base/testing/eventually.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/testing/desktop.h"

namespace {

using zorv_e2e::VirtualDisplay;
using zorv_e2e::WebDriver;

// Fails the test and leaves it at the first step that did not work.
#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    auto zorv_ok_ = (expr);                                             \
    ASSERT_TRUE(zorv_ok_) << #expr << ": " << zorv_ok_.error().message; \
  } while (0)
// The same once the window is up, leaving a picture of the failure beside the others.
#define ASSERT_STEP(expr)                                  \
  do {                                                     \
    auto zorv_ok_ = (expr);                                \
    if (!zorv_ok_) {                                       \
      (void)driver.screenshot(shots / "failure.png");      \
      FAIL() << #expr << ": " << zorv_ok_.error().message; \
    }                                                      \
  } while (0)
#define VALUE_OF(expr)                                            \
  ({                                                              \
    auto zorv_ok_ = (expr);                                       \
    if (!zorv_ok_) {                                              \
      ADD_FAILURE() << #expr << ": " << zorv_ok_.error().message; \
      return;                                                     \
    }                                                             \
    std::move(zorv_ok_).value();                                  \
  })

// Two nodes on the provider's own loopback port, so that a delay test makes a real
// connection, and the selector and direct outbound that a profile carries.
std::string provider_config(const std::string& host) {
  const auto colon = host.rfind(':');
  const int port = std::stoi(host.substr(colon + 1));
  base::json nodes = base::json::array();
  base::json config{
      {"outbounds",
       {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"香港 01", "日本 02"}}},
        {{"type", "socks"}, {"tag", "香港 01"}, {"server", "127.0.0.1"}, {"server_port", port}},
        {{"type", "socks"}, {"tag", "日本 02"}, {"server", "127.0.0.1"}, {"server_port", port}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "proxy"}}}};
  return config.dump();
}

using zorv_e2e::sandbox_environment;

// Whether the process has its own handler for SIGTERM in place (its caught signals in /proc):
// before that, the signal ends it on the spot, and no orderly end is to be had.
bool catches_sigterm(pid_t pid) {
  auto status = base::read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  const auto at = status->find("\nSigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (caught >> (SIGTERM - 1) & 1) != 0;
}

TEST(RealWindow, ImportConnectTestSwitchDisconnectAndSettings) {
  if (auto missing = zorv_e2e::missing_display_stack()) {
    GTEST_SKIP() << "the desktop stack is missing: " << *missing;
  }
  // The core's mixed port is the first free one of a fixed range that every run on this machine
  // shares; loopback ports of its own keep another run's core from taking it before this one
  // binds it. Entered before anything binds or starts.
  ASSERT_EQ(zorv_tun::helper::testing::enter_private_network(), "");
  zorv_sim::testing::SandboxEnv sandbox;
  zorv_cli_lib::testing::SubscriptionServer provider(sandbox);
  const std::string token = zorv_cli_lib::testing::token_for("window");
  provider.answer(token, {.body = provider_config(provider.host())});

  auto display = VALUE_OF(VirtualDisplay::start());
  const auto program = sandbox.root() / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli";
  // The driver and the application it starts run as the sandbox's user, as a person runs it.
  sandbox.prepare_for_user();
  auto driver = VALUE_OF(WebDriver::start(program, {"--automation"},
                                          sandbox_environment(sandbox, display.name()),
                                          sandbox.as_user(base::Command{}).argv));
  const auto shots = zorv_sim::testing::build_dir() / "e2e-screenshots";

  // The empty page, then the import dialog from the rail's plus button.
  ASSERT_STEP(driver.find(".block.empty"));
  // The element exists before the page is drawn: the first picture waits for the styles and
  // fonts, and for a frame after them.
  ASSERT_STEP(driver.wait_until(
      "return document.readyState === 'complete' && document.fonts.status === 'loaded';",
      "the page to be ready"));
  ASSERT_STEP(driver.execute_async(
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"));
  ASSERT_STEP(driver.screenshot(shots / "01-empty.png"));
  ASSERT_STEP(driver.click(VALUE_OF(driver.find("[data-import-button]"))));
  auto field = VALUE_OF(driver.find("#import-link"));
  ASSERT_STEP(driver.type(field, provider.link(token)));
  ASSERT_STEP(driver.screenshot(shots / "02-import-dialog.png"));
  ASSERT_STEP(driver.click(VALUE_OF(driver.find(".dialog button[type=submit]"))));
  ASSERT_STEP(driver.find("section[aria-label='配置详情']"));
  ASSERT_STEP(
      driver.wait_until("return !document.querySelector('.dialog');", "the dialog to close"));
  ASSERT_STEP(driver.wait_until(
      "return document.querySelector('.row-name').textContent === 'Zorv';", "the row Zorv"));
  // The import fetched the link (the hourly sync's first pass may fetch it once more).
  EXPECT_GE(provider.requests(token), 1);

  // No helper is installed in the sandbox: the profile goes to system-proxy mode first.
  ASSERT_STEP(driver.click(VALUE_OF(driver.find("button.chip"))));
  auto options = driver.find_all("[role=listbox][aria-label='接管方式'] [role=option]");
  ASSERT_EQ(options.size(), 2u);
  ASSERT_STEP(driver.click(options[1]));
  ASSERT_STEP(driver.wait_until(
      "return document.querySelector('button.chip').textContent.includes('Proxy 模式');",
      "the mode chip to read Proxy 模式"));
  // The switch's notice stands above the node card for a moment; when it goes, the card moves
  // up, and a click aimed at a row before then lands beside it.
  ASSERT_STEP(driver.wait_until("return !document.querySelector('.hero .notice');",
                                "the mode notice to go"));

  ASSERT_STEP(
      driver.wait_until("const b = document.querySelector('.hero button.primary');"
                        "return b && b.textContent.trim() === '连接' && !b.disabled;",
                        "the connect button"));
  ASSERT_STEP(driver.click(VALUE_OF(driver.find(".hero button.primary"))));
  ASSERT_STEP(driver.wait_until(
      "return document.querySelector('.status-word').textContent === '已连接';", "已连接"));
  auto rows = driver.find_all(".node-row .node-tag");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(VALUE_OF(driver.text(rows[0])), "香港 01");
  EXPECT_EQ(VALUE_OF(driver.text(rows[1])), "日本 02");

  // A node test through the running core: both nodes answer with a delay. The delays shown
  // before it are the automatic test's, through a probe core before the connection: these are
  // in once the button is back from "测速中…".
  ASSERT_STEP(driver.wait_until("return !document.querySelector('.test-button').disabled;",
                                "the test button"));
  ASSERT_STEP(driver.click(VALUE_OF(driver.find(".test-button"))));
  ASSERT_STEP(driver.wait_until(
      "const b = document.querySelector('.test-button');"
      "const d = [...document.querySelectorAll('.node-delay')].map(e => e.textContent);"
      "return !b.disabled && d.length === 2 && d.every(t => / ms$/.test(t));",
      "delays in ms for both nodes from the test through the running core"));

  // Switching to the second node moves the highlight and the hero's node.
  ASSERT_STEP(driver.click(VALUE_OF(driver.find(".node-list li:nth-child(2) .node-row"))));
  ASSERT_STEP(driver.wait_until(
      "const c = document.querySelector('.node-row.current .node-tag');"
      "const h = document.querySelector('.hero-node');"
      "return c && c.textContent === '日本 02' && h && h.textContent === '日本 02';",
      "日本 02 to be the current node"));
  ASSERT_STEP(driver.screenshot(shots / "03-connected.png"));
  auto proxy = sandbox.state("networksetup");
  EXPECT_EQ(proxy["services"][0]["web"]["enabled"], true);
  EXPECT_EQ(proxy["services"][0]["web"]["server"], "127.0.0.1");

  ASSERT_STEP(driver.click(VALUE_OF(driver.find(".hero button.primary"))));
  ASSERT_STEP(driver.wait_until(
      "return document.querySelector('.status-word').textContent === '未连接';", "未连接"));
  proxy = sandbox.state("networksetup");
  EXPECT_EQ(proxy["services"][0]["web"]["enabled"], false);

  ASSERT_STEP(driver.click(VALUE_OF(driver.find(".rail-settings"))));
  ASSERT_STEP(driver.find("section[aria-label='设置']"));
  ASSERT_STEP(
      driver.wait_until("const n = document.querySelector('.update-note');"
                        "return n && n.textContent.length > 0 && "
                        "document.querySelector('.version').textContent.length > 0;",
                        "the version row of the settings page"));
  ASSERT_STEP(driver.screenshot(shots / "04-settings.png"));
}

// The tray's images live in a folder of each run under the temporary folder. A run killed
// outright cannot remove its own: the next start removes it, and never the folder of an instance
// that still runs (here one of the same user with another home).
TEST(RealWindow, TheNextStartRemovesTheTrayFolderOfAKilledRunAndNoRunningOnes) {
  if (auto missing = zorv_e2e::missing_display_stack()) {
    GTEST_SKIP() << "the desktop stack is missing: " << *missing;
  }
  zorv_sim::testing::SandboxEnv sandbox;
  auto display = VALUE_OF(VirtualDisplay::start());
  const auto program = sandbox.root() / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli";
  // The sandbox's own temporary folder (world-writable, sticky), so that nothing of another
  // test's runs is in sight.
  const std::filesystem::path temp = sandbox.root() / "tmp";
  const std::filesystem::path other_home = sandbox.root() / "Users/other";
  std::filesystem::create_directories(other_home);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(other_home.c_str(), sandbox.user().uid, sandbox.user().gid), 0);
  }
  sandbox.prepare_for_user();

  const auto tray_folders = [&temp] {
    std::set<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      if (entry.path().filename().string().starts_with("zorv-cli-tray-"))
        found.insert(entry.path());
    }
    return found;
  };
  int serial = 0;
  const auto start = [&](const std::filesystem::path& home) {
    base::Command command;
    command.argv = {program.string()};
    command.env = sandbox_environment(sandbox, display.name());
    base::set_env_entry(*command.env, "HOME", home.string());
    base::set_env_entry(*command.env, "TMPDIR", temp.string());
    command.out = base::Stdio::null();
    command.err =
        base::Stdio::file(sandbox.root() / fmt::format("zorv-cli-stderr-{}.txt", ++serial));
    return base::Child::spawn(sandbox.as_user(std::move(command)));
  };
  // The tray folder that appears beside `known`, once the run has made its tray.
  const auto new_folder = [&](const std::set<std::filesystem::path>& known) {
    std::filesystem::path made;
    base::eventually(
        [&] {
          for (const auto& path : tray_folders()) {
            if (!known.contains(path)) made = path;
          }
          return !made.empty();
        },
        std::chrono::seconds(120));
    return made;
  };

  auto running = VALUE_OF(start(other_home));
  const auto running_folder = new_folder({});
  ASSERT_FALSE(running_folder.empty()) << "the running instance made no tray folder";

  auto killed = VALUE_OF(start(sandbox.home()));
  const auto killed_folder = new_folder({running_folder});
  ASSERT_FALSE(killed_folder.empty()) << "the run to kill made no tray folder";
  ASSERT_OK(killed.kill(SIGKILL));
  ASSERT_OK(killed.wait());
  EXPECT_TRUE(std::filesystem::exists(killed_folder)) << "a killed run removes nothing";

  auto next = VALUE_OF(start(sandbox.home()));
  const auto next_folder = new_folder({running_folder, killed_folder});
  ASSERT_FALSE(next_folder.empty()) << "the next start made no tray folder";
  EXPECT_EQ(tray_folders(), (std::set<std::filesystem::path>{running_folder, next_folder}));

  // An orderly end takes its own folder along. Both are asked at once, each once it listens
  // for the request (its tray folder comes a little earlier), and they end side by side.
  for (base::Child* child : {&running, &next}) {
    ASSERT_TRUE(base::eventually([child] { return catches_sigterm(child->pid()); },
                                 std::chrono::seconds(120)))
        << "the run never took over SIGTERM";
    ASSERT_OK(child->kill(SIGTERM));
  }
  for (base::Child* child : {&running, &next}) {
    ASSERT_TRUE(base::eventually(
        [child] {
          auto ended = child->try_wait();
          return ended && ended->has_value();
        },
        std::chrono::seconds(120)))
        << "the run did not end on SIGTERM";
  }
  EXPECT_TRUE(tray_folders().empty());
}

}  // namespace
