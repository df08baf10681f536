// The tray menu table and the icon's freshness rule, through the headless shell's own
// output lines.
#include "app/shell/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/shell/headless/headless_shell.h"
#include "base/json.h"

namespace zorv_cli_lib::lifecycle {
namespace {

using Json = base::ordered_json;

// A headless shell whose protocol output goes to a pipe that the test reads back.
class ShellOutput {
 public:
  // The shell gets -1 as input because the tests feed it no lines, and the write end of the pipe
  // as output. Nothing reads the pipe until finish is called, so a test's whole output has to fit
  // into the pipe's buffer or the writing thread would block.
  ShellOutput() {
    EXPECT_EQ(::pipe2(m_pipe, O_CLOEXEC), 0);
    runtime = std::make_unique<base::Runtime>();
    shell = std::make_unique<headless::HeadlessShell>(*runtime, std::vector<std::string>{}, -1,
                                                      m_pipe[1]);
  }
  ~ShellOutput() {
    for (int fd : m_pipe) ::close(fd);
  }
  // Every line written so far, once the run time's pools have finished their work.
  std::vector<Json> finish() {
    // The order matters: the pools may still write icon lines, so they end first. Closing the only
    // write end then lets the read loop below meet end of file instead of waiting forever. After
    // this the shell must not be used, since its run time is gone and its output descriptor
    // closed.
    runtime.reset();
    ::close(m_pipe[1]);
    m_pipe[1] = ::dup(m_pipe[0]);  // keeps the destructor's closes balanced
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_pipe[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    std::vector<Json> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line: "{}\n{}\n" gives two values, and an
    // unterminated rest would be dropped. A line that is not JSON makes the parse throw and so
    // fails the test.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(Json::parse(text.substr(start, end - start)));
    }
    return lines;
  }

  // Declared before the shell so that it is destroyed after it when a test ends early without
  // calling finish, as the shell holds a reference to the run time.
  std::unique_ptr<base::Runtime> runtime;
  std::unique_ptr<headless::HeadlessShell> shell;

 private:
  int m_pipe[2] = {-1, -1};
};

// Searches from the end because a later menu line supersedes the earlier ones. With no menu line
// the result is a JSON null, whose size is 0, so the caller's check for five items fails cleanly.
Json last_menu(const std::vector<Json>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->contains("menu")) return (*it)["menu"]["items"];
  }
  return nullptr;
}

TEST(TrayMenu, FollowsTheConnectionStateByTheTable) {
  struct Case {
    const char* name;
    connection::ConnectionState state;
    std::string status;
    bool connect;
    bool disconnect;
  };
  // One row for each connection state, with connected appearing twice because its text depends on
  // the optional node. The flags are the expected enabled states of connect and disconnect.
  const std::vector<Case> cases = {
      {"idle", connection::Idle{}, "未连接", true, false},
      {"connecting", connection::Connecting{.config_id = "p"}, "连接中…", false, false},
      {"connected with node", connection::Connected{.config_id = "p", .node = "香港 01"},
       "已连接 · 香港 01", false, true},
      {"connected without node", connection::Connected{.config_id = "p"}, "已连接", false, true},
      {"disconnecting", connection::Disconnecting{}, "断开中…", false, false},
      {"failed", connection::Failed{.code = "CORE_START_FAILED"}, "连接失败", true, true},
  };
  for (const Case& c : cases) {
    // A fresh shell for each row keeps the menu lines of one state out of the next row's output.
    ShellOutput out;
    ASSERT_TRUE(setup_tray(*out.shell));
    apply_menu_state(*out.shell, c.state);
    const Json items = last_menu(out.finish());
    // This has to be an ASSERT: the checks below index up to items[4], which must not happen on a
    // shorter or null list.
    ASSERT_EQ(items.size(), 5u) << c.name;
    const std::vector<std::pair<std::string, std::string>> fixed = {{"tray-status", c.status},
                                                                    {"tray-show", "显示主界面"},
                                                                    {"tray-connect", "连接"},
                                                                    {"tray-disconnect", "断开"},
                                                                    {"tray-quit", "退出"}};
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      EXPECT_EQ(items[i]["id"], fixed[i].first) << c.name;
      EXPECT_EQ(items[i]["text"], fixed[i].second) << c.name;
    }
    // The status, show and quit items keep their enabled state in every row. Only items 2 and 3
    // follow the connection.
    EXPECT_EQ(items[0]["enabled"], false) << c.name;
    EXPECT_EQ(items[1]["enabled"], true) << c.name;
    EXPECT_EQ(items[2]["enabled"], c.connect) << c.name;
    EXPECT_EQ(items[3]["enabled"], c.disconnect) << c.name;
    EXPECT_EQ(items[4]["enabled"], true) << c.name;
  }
}

TEST(TrayMenu, TheEllipsisAndMiddleDotAreSingleCharacters) {
  // The expected side spells the characters as escapes, so three full stops or a look-alike dot in
  // the constants would fail here although they look the same in an editor.
  EXPECT_EQ(std::string(kStatusConnecting), "连接中\u2026");
  EXPECT_EQ(std::string(kStatusDisconnecting), "断开中\u2026");
  EXPECT_EQ(std::string(kStatusConnectedNode), "已连接 \u00b7 {}");
}

TEST(TrayIcon, AStaleChangeNeverOverwritesANewerOne) {
  ShellOutput out;
  ASSERT_TRUE(setup_tray(*out.shell));
  // Three snapshots numbered in a row (connecting, connected, failed) whose icon changes run
  // in reverse order: only the newest one applies.
  const std::uint64_t connecting = TRAY_ICON_SEQ.fetch_add(1) + 1;
  // fetch_add returns the old value, so adding 1 gives the snapshot's own number. Starting from 0
  // the three get 1, 2 and 3, and the counter stays at 3.
  const std::uint64_t connected = TRAY_ICON_SEQ.fetch_add(1) + 1;
  const std::uint64_t failed = TRAY_ICON_SEQ.fetch_add(1) + 1;
  // All numbers are taken before the first post, so the result does not depend on how the pool
  // schedules the jobs: 3 matches the counter, while 2 and 1 do not.
  apply_tray_state(*out.shell, failed, shell::TrayIconKind::kFailed);
  apply_tray_state(*out.shell, connected, shell::TrayIconKind::kConnected);
  apply_tray_state(*out.shell, connecting, shell::TrayIconKind::kBase);
  std::vector<int> icons;
  for (const Json& line : out.finish()) {
    if (line.contains("tray_icon")) icons.push_back(line["tray_icon"].get<int>());
  }
  // The icon the tray was created with, then the failed one alone.
  EXPECT_EQ(icons, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace zorv_cli_lib::lifecycle
