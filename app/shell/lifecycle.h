// The window, the tray menu and the way out: what the set-up step, the connection observer
// and the shell's events call. Every quit request, from the tray, the system or a termination
// signal, goes through `begin_shutdown`: connects are refused and cancelled, the connection is
// taken down, and only then does the process exit with status 0. Menu, window and run events
// arrive on the main thread and never wait; functions marked "any thread" may be called from
// anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "app/common/error.h"
#include "app/connection/state.h"
#include "app/shell/shell.h"

namespace zorv_cli_lib::lifecycle {

// Tray menu items in display order, with their initial texts.
inline constexpr std::string_view kStatusItem = "tray-status";
inline constexpr std::string_view kShowItem = "tray-show";
inline constexpr std::string_view kConnectItem = "tray-connect";
inline constexpr std::string_view kDisconnectItem = "tray-disconnect";
inline constexpr std::string_view kQuitItem = "tray-quit";
inline constexpr std::string_view kShowText = "显示主界面";
inline constexpr std::string_view kConnectText = "连接";
inline constexpr std::string_view kDisconnectText = "断开";
inline constexpr std::string_view kQuitText = "退出";

// Status item texts by connection state.
inline constexpr std::string_view kStatusIdle = "未连接";
inline constexpr std::string_view kStatusConnecting = "连接中…";
inline constexpr std::string_view kStatusConnectedNode = "已连接 · {}";
inline constexpr std::string_view kStatusConnected = "已连接";
inline constexpr std::string_view kStatusDisconnecting = "断开中…";
inline constexpr std::string_view kStatusFailed = "连接失败";

// Lines on standard error along the way out.
inline constexpr std::string_view kMenuQuitLine = "zorv-cli: 菜单退出，先拆隧道";
inline constexpr std::string_view kExitRequestLine = "zorv-cli: 收到退出请求，先拆隧道";
inline constexpr std::string_view kExitLine = "zorv-cli: 退出，同步停隧道";

inline constexpr std::chrono::seconds kShutdownConnectWait{3};
inline constexpr std::chrono::milliseconds kShutdownPollStep{50};
inline constexpr std::chrono::seconds kShutdownDisconnectLimit{15};

// Numbers the connection snapshots for the tray: the connection observer adds one per
// snapshot and hands the new value to `apply_tray_state`, which applies the icon only while
// no later snapshot has been numbered. Defined with the observer.
extern std::atomic<std::uint64_t> TRAY_ICON_SEQ;

// Held while a "connection-changed" event is sent: by the connection observer for each
// snapshot, and by the tray's connect for its own report of the result, which it sends only
// while the connection is still in that state. Without it that report could follow, and so
// undo, the observer's report of a disconnect chosen meanwhile. Defined with the observer.
extern std::mutex CONNECTION_EVENT_MUTEX;

// The three menu items that change with the connection state; managed state, registered by
// `setup_tray`.
struct TrayMenu {
  std::string status{kStatusItem};
  std::string connect{kConnectItem};
  std::string disconnect{kDisconnectItem};
};

// Builds the tray icon (image 0) and its five items, and registers `TrayMenu`; the shell's
// error aborts the start.
base::Result<void, std::string> setup_tray(shell::Shell& shell);
// Any thread. Status text and the enabled states of connect and disconnect for `state`; each
// change is tried, errors are ignored.
void apply_menu_state(shell::Shell& shell, const connection::ConnectionState& state);
// Any thread. Changes the tray icon on the blocking pool unless a later snapshot than `seq`
// was numbered meanwhile; returns at once.
void apply_tray_state(shell::Shell& shell, std::uint64_t seq, shell::TrayIconKind icon);
// A tray menu click. Connect and disconnect run as tasks; a failure shows the window and
// emits "action-error". Quit sets `quitting` once and starts `begin_shutdown`.
void on_menu_event(shell::Shell& shell, std::string_view item_id);
// Any thread.
void show_main_window(shell::Shell& shell);
void hide_main_window(shell::Shell& shell);
// Any thread: shows the window, then emits "action-error" with the error.
void report_action_failure(shell::Shell& shell, const AppError& error);
// Any thread; returns at once. As a task: marks the connection manager as shutting down
// (refusing new connects, cancelling one in flight), waits up to 3 s while a connect is in
// flight, disconnects within 15 s, then asks the shell to exit with status 0.
void begin_shutdown(shell::Shell& shell);
// Turns SIGTERM, SIGINT and SIGHUP into the shell's exit request for the rest of the run.
void watch_termination_signals(shell::Shell& shell);

}  // namespace zorv_cli_lib::lifecycle

namespace zorv_cli_lib::run {
// The shell's window-event and run-event hooks.
void on_window_event(shell::Shell& shell, shell::WindowEvent& event);
void on_run_event(shell::Shell& shell, shell::RunEvent& event);
}  // namespace zorv_cli_lib::run
