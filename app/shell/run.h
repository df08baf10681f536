// The application's spine: the hooks it gives the shell, the set-up step that builds every
// long-lived object in a fixed order, and the two observers through which the connection
// engine reaches the front end and the tray. `run_app` is called once by main.cc on the main
// thread; the observers run on whatever thread publishes.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/connection/monitors.h"
#include "app/connection/state.h"
#include "app/connection/traffic.h"
#include "app/shell/shell.h"
#include "app/shell/state.h"

namespace zorv_cli_lib {

// Runs the application in `shell` until it exits; returns the exit status. (The start-up
// functions live in the namespace `run`, hence the name.)
int run_app(shell::Shell& shell);

namespace run {

inline constexpr std::string_view kLogTarget = "zorv_cli_lib";
inline constexpr std::string_view kStartLog = "zorv-cli 启动 version={} log={}";
inline constexpr std::string_view kSweptTemporariesLog = "清理上次中断写入留下的临时文件 {} 个";
inline constexpr std::string_view kNoLogText = "（未启用）";
// Printed on standard error at start (standard output may carry the headless protocol).
inline constexpr std::string_view kFoldersNotice =
    "zorv-cli: 数据文件夹 {}\nzorv-cli: 日志文件 {}\n";
inline constexpr std::string_view kLoginLaunchLog = "本次由登录项拉起：窗口保持隐藏";
inline constexpr std::string_view kNoDataDirText = "无法定位应用数据目录：{}";
inline constexpr std::string_view kNoResourceDirText = "无法定位资源目录：{}";

// The hooks `run` hands the shell.
shell::ShellHooks hooks();

// The set-up step. An error text aborts the start.
base::Result<void, std::string> setup(shell::Shell& shell);

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd);

// The connection manager's snapshot observer: "connection-changed", the tray icon and menu,
// and the retry of failed subscription syncs once per entry into "connected".
class ConnectionObserver {
 public:
  explicit ConnectionObserver(shell::Shell& shell) : m_shell(shell) {}
  void operator()(const connection::ConnectionSnapshot& snapshot);

 private:
  shell::Shell& m_shell;
  std::atomic<bool> m_connected_period{false};
};

// Installs the two observers on the state's connection manager.
void install_observers(shell::Shell& shell, AppState& state);

// The monitors' view of the application, over the shell's `AppState`.
std::shared_ptr<connection::MonitorHost> monitor_host(shell::Shell& shell);

// The background loops that live as long as the event loop (monitors, hourly sync); managed
// state, so they are stopped and joined when the shell drops its state.
struct BackgroundTasks {
  std::vector<connection::MonitorTask> monitors;
  std::vector<std::jthread> loops;
  ~BackgroundTasks();
};

}  // namespace run
}  // namespace zorv_cli_lib
