// Basic window and tray behaviour: the tray's five items with the status texts, window show
// and hide, and an exit that takes the connection down synchronously without the staged
// shutdown. The window-and-tray module defines the same functions and takes this file's
// place.
#include <fmt/format.h>

#include <cstdio>

#include "app/commands/events.h"
#include "app/shell/lifecycle.h"
#include "app/shell/state.h"

namespace zorv_cli_lib::lifecycle {

namespace {

// setup_tray creates the items under these ids, apply_menu_state changes them by the same ids and
// on_menu_event compares clicks with them, so the three functions have to share one spelling.
constexpr std::string_view kStatusId = "tray-status";
constexpr std::string_view kShowId = "tray-show";
constexpr std::string_view kConnectId = "tray-connect";
constexpr std::string_view kDisconnectId = "tray-disconnect";
constexpr std::string_view kQuitId = "tray-quit";

void on_menu_event(shell::Shell& shell, std::string_view id) {
  if (id == kShowId) {
    show_main_window(shell);
  } else if (id == kQuitId) {
    // Nothing is taken down here. The connection is stopped in the kExit branch of on_run_event.
    shell.exit(0);
  }
}

}  // namespace

base::Result<void, std::string> setup_tray(shell::Shell& shell) {
  // The status item is created disabled because it only displays text. The starting texts are
  // those of an idle connection, and apply_menu_state replaces the status text as the state
  // changes.
  std::vector<shell::MenuItem> items = {
      {std::string(kStatusId), "未连接", false}, {std::string(kShowId), "显示窗口", true},
      {std::string(kConnectId), "连接", true},   {std::string(kDisconnectId), "断开", true},
      {std::string(kQuitId), "退出", true},
  };
  auto made = shell.create_tray(shell::TrayIconKind::kBase, std::move(items), on_menu_event);
  // Only the message of the shell's error is passed on, as the result type carries a plain string.
  if (!made) return base::fail(made.error().message);
  return {};
}

// Both flags start false, so the two transitional states, connecting and disconnecting, only set a
// text and leave both actions greyed out.
void apply_menu_state(shell::Shell& shell, const connection::ConnectionState& state) {
  std::string text;
  bool connect = false;
  bool disconnect = false;
  if (std::holds_alternative<connection::Idle>(state)) {
    text = "未连接";
    connect = true;
  } else if (std::holds_alternative<connection::Connecting>(state)) {
    text = "连接中…";
  } else if (const auto* up = std::get_if<connection::Connected>(&state)) {
    // The node is optional: with "香港 01" the text becomes "已连接 · 香港 01", without one it is just
    // "已连接".
    text = up->node ? fmt::format("已连接 · {}", *up->node) : "已连接";
    disconnect = true;
  } else if (std::holds_alternative<connection::Disconnecting>(state)) {
    text = "断开中…";
  } else {
    // What remains is the failed state. Both actions are offered, so the user can try again or
    // clear what the failed attempt left.
    text = "连接失败";
    connect = true;
    disconnect = true;
  }
  (void)shell.set_menu_item_text(kStatusId, text);
  (void)shell.set_menu_item_enabled(kConnectId, connect);
  (void)shell.set_menu_item_enabled(kDisconnectId, disconnect);
}

void apply_tray_state(shell::Shell& shell, std::uint64_t seq, shell::TrayIconKind icon) {
  shell.runtime().blocking().post([&shell, seq, icon] {
    // The number is compared when the job runs, not when it is posted: if snapshot 8 was numbered
    // while the job for 7 waited, the job for 7 finds 8 and leaves the icon alone.
    if (TRAY_ICON_SEQ.load() != seq) return;
    (void)shell.set_tray_icon(icon);
  });
}

void show_main_window(shell::Shell& shell) { shell.show_main_window(); }

void hide_main_window(shell::Shell& shell) { shell.hide_main_window(); }

void report_action_failure(shell::Shell& shell, const AppError& error) {
  show_main_window(shell);
  (void)shell.emit(events::kActionError, error.to_json());
}

}  // namespace zorv_cli_lib::lifecycle

namespace zorv_cli_lib::run {

void on_window_event(shell::Shell& shell, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kCloseRequested ||
      event.label != shell::kMainWindowLabel) {
    return;
  }
  auto state = shell.try_state<AppState>();
  // Once quitting is set the close must go through. Before that, or while no AppState is
  // registered, it is turned into a hide.
  if (state && state->quitting.load()) return;
  event.prevent_close = true;
  lifecycle::hide_main_window(shell);
}

void on_run_event(shell::Shell& shell, shell::RunEvent& event) {
  auto state = shell.try_state<AppState>();
  switch (event.kind) {
    case shell::RunEvent::Kind::kExitRequested:
      // Setting the flag lets on_window_event pass later close requests. prevent_exit is left
      // untouched, so the exit goes on to the kExit branch.
      if (state) state->quitting.store(true);
      return;
    case shell::RunEvent::Kind::kExit:
      if (state) {
        std::fputs("zorv-cli: 退出，同步停隧道\n", stderr);
        // Called directly on this thread rather than posted as a task, because the program is
        // already on its way out.
        state->connection->disconnect_blocking();
      }
      return;
    case shell::RunEvent::Kind::kReopen:
      if (!event.has_visible_windows) lifecycle::show_main_window(shell);
      return;
  }
}

}  // namespace zorv_cli_lib::run
