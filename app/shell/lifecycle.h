// The window, the tray menu and the way out: what the set-up step, the connection observer
// and the shell's events call. The bodies live in one file of this folder: lifecycle_basic.cc
// (window show and hide, tray icon and a fixed menu, the exit proceeding at once) until the
// window-and-tray code takes its place with the full menu and the orderly shutdown. All of
// these run on the main thread unless marked otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/connection/state.h"
#include "app/common/error.h"
#include "app/shell/shell.h"

namespace zorv_cli_lib::lifecycle {

// Numbers the connection snapshots for the tray: the connection observer adds one per
// snapshot and hands the new value to `apply_tray_state`, which applies the icon only while
// no later snapshot has been numbered. Defined with the observer.
extern std::atomic<std::uint64_t> TRAY_ICON_SEQ;

// Builds the tray icon and its menu; the shell's error aborts the start.
base::Result<void, std::string> setup_tray(shell::Shell& shell);
// Status text and the enabled states of connect and disconnect for `state`; errors ignored.
void apply_menu_state(shell::Shell& shell, const connection::ConnectionState& state);
// Any thread. Changes the tray icon on the blocking pool unless a later snapshot than `seq`
// was numbered meanwhile; returns at once.
void apply_tray_state(shell::Shell& shell, std::uint64_t seq, shell::TrayIconKind icon);
void show_main_window(shell::Shell& shell);
void hide_main_window(shell::Shell& shell);
// Any thread: shows the window, then emits "action-error" with the error.
void report_action_failure(shell::Shell& shell, const AppError& error);

}  // namespace zorv_cli_lib::lifecycle

namespace zorv_cli_lib::run {
// The shell's window-event and run-event hooks.
void on_window_event(shell::Shell& shell, shell::WindowEvent& event);
void on_run_event(shell::Shell& shell, shell::RunEvent& event);
}  // namespace zorv_cli_lib::run
