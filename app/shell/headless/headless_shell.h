// The headless shell: the application without a window, driven by JSON lines. It runs the
// same start-up, dispatcher and tasks as the windowed shell.
//
// In (one object per line; end of input is an exit request):
//   {"id":N,"invoke":"<command>","args":{...}}  {"tray":"<menu item id>"}
//   {"window":"close"}  {"window":"reopen"}  {"exit_requested":true}
// Out (one object per line, nothing else; logs never go here):
//   {"id":N,"ok":<result>}  {"id":N,"err":<rejection>}  {"event":"<name>","payload":<payload>}
//   {"window":"shown"|"hidden"}  {"tray_icon":<kind>}  {"menu":{"items":[...]}}
// A line that cannot be read is answered {"id":<id or null>,"err":<text>}: the id is the
// top-level "id" read before the fault, when there is one. Blank lines are skipped.
// The event loop runs on the thread that calls `run`; a reader thread feeds it the input
// lines. Output lines are written whole, one at a time, from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/shell_base.h"

namespace zorv_cli_lib::headless {

inline constexpr std::string_view kLogTarget = "zorv_cli_lib::headless";

// The answers to lines that cannot be read.
inline constexpr std::string_view kNotJsonText = "无法读取这一行：第 {} 个字节处不是合法的 JSON";
inline constexpr std::string_view kNotObjectText = "无法读取这一行：每行应是一个 JSON 对象";
inline constexpr std::string_view kUnknownKindText =
    "无法读取这一行：应含 invoke（命令名）、tray（菜单项）、window（close 或 reopen）"
    "或 exit_requested（true）之一";

class HeadlessShell final : public shell::ShellBase {
 public:
  // `args` are the program's arguments after its name; `in_fd` and `out_fd` carry the
  // protocol (normally 0 and 1) and stay the caller's.
  HeadlessShell(base::Runtime& runtime, std::vector<std::string> args, int in_fd = 0,
                int out_fd = 1);
  ~HeadlessShell() override;

  base::Result<void> emit(std::string_view event, const base::ordered_json& payload) override;
  void show_main_window() override;
  void hide_main_window() override;
  base::Result<void> create_tray(shell::TrayIconKind icon, std::vector<shell::MenuItem> items,
                                 shell::MenuHandler on_menu) override;
  base::Result<void> set_tray_icon(shell::TrayIconKind icon) override;
  base::Result<void> set_menu_item_text(std::string_view id, std::string_view text) override;
  base::Result<void> set_menu_item_enabled(std::string_view id, bool enabled) override;
  void run_on_main(std::function<void()> job) override;
  void pick_file(std::string_view title, shell::FileDialogCallback done) override;
  base::Result<std::string> read_clipboard_text() override;
  base::Result<void> write_clipboard_text(std::string_view text) override;

  // Writes one protocol line.
  void write_line(const base::ordered_json& value);

 private:
  void run_event_loop() override;
  void after_event_loop() override;
  void handle_line(const std::string& line);
  void reject_line(base::ordered_json id, std::string text);
  void print_menu_locked();
  void read_input();

  int m_in_fd;
  int m_out_fd;
  int m_wake_pipe[2] = {-1, -1};

  std::mutex m_out_mutex;

  std::mutex m_queue_mutex;
  std::condition_variable m_queue_ready;
  std::deque<std::function<void()>> m_queue;

  std::mutex m_ui_mutex;
  bool m_tray_built = false;
  std::vector<shell::MenuItem> m_menu;
  shell::MenuHandler m_on_menu;
  std::string m_clipboard;

  std::thread m_reader;
};

}  // namespace zorv_cli_lib::headless
