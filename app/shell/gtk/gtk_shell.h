// The windowed shell: one GTK window "main" with a WebKit web view showing the embedded front
// end from the private URI scheme "zorv", a tray icon with its menu, the native file dialog
// and the clipboard. GTK and WebKit are touched only on the main thread: members called from
// other threads post their work there. The page reaches the back end only through the
// script-message handler "zorv", and only while the view shows the embedded page.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/gtk/assets.h"
#include "app/shell/shell_base.h"

// The toolkit's own type names, declared here so that this header needs none of its headers.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
// NOLINTEND(bugprone-reserved-identifier)

namespace zorv_cli_lib::gtk_shell {

inline constexpr std::string_view kScheme = "zorv";
inline constexpr std::string_view kPageOrigin = "zorv://app";
inline constexpr std::string_view kTrayId = "zorv-cli-tray";
inline constexpr std::string_view kFileFilterName = "sing-box 配置";
// The argument with which a WebDriver starts the program: the web view is then one that an
// automation session may drive.
inline constexpr std::string_view kAutomationArg = "--automation";
inline constexpr std::string_view kNoDisplayText = "无法打开图形界面（没有可用的显示）";

struct GtkParts;

class GtkShell final : public shell::ShellBase {
 public:
  GtkShell(base::Runtime& runtime, std::vector<std::string> args);
  ~GtkShell() override;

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

  // Main thread only, called by the GTK callbacks.
  // The page document, served once its first commands have answered (kFirstCommands).
  void serve_page(WebKitURISchemeRequest* request, Asset page);
  void on_page_message(const std::string& message, WebKitScriptMessageReply* reply,
                       JSCContext* context);
  void on_close_requested() { close_requested(); }

 private:
  base::Result<void> open_display() override;
  base::Result<void> build_main_window() override;
  void run_event_loop() override;
  void quit_event_loop() override;
  void release_main_window() override;
  bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

  std::thread::id m_main_thread;
  std::unique_ptr<GtkParts> m_parts;
};

}  // namespace zorv_cli_lib::gtk_shell
