// The web-view shell as the application sees it: the one object behind "the application
// handle" that command bodies, tray actions and background tasks hold. Two implementations:
// headless/ (JSON lines on standard input and output, for tests and scripting) and gtk/ (a
// window with a web view and a tray icon, for people). The shell owns the event loop on the
// main thread, the managed state and the hooks of `ShellHooks`; it is built by main.cc,
// outlives every task it starts, and every member here may be called from any thread unless
// its comment says otherwise.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::shell {

// Shell configuration fixed at build time.
inline constexpr std::string_view kProductName = "zorv-cli";
inline constexpr std::string_view kVersion = "1.0.7";
inline constexpr std::string_view kIdentifier = "org.zorv.client";
inline constexpr std::string_view kDescription = "Zorv 轻量客户端";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "zorv-cli";
inline constexpr std::string_view kMainWindowPage = "index.html";
inline constexpr int kMainWindowWidth = 880;
inline constexpr int kMainWindowHeight = 620;
inline constexpr int kMainWindowMinWidth = 720;
inline constexpr int kMainWindowMinHeight = 480;

// The shell's own rejection texts (plain strings, not error records).
inline constexpr std::string_view kUnknownCommandText = "未知命令：{}";
// Start-up texts.
inline constexpr std::string_view kBuildFailedText = "zorv-cli: failed to build app";

// --- invocations ---

// Answers one invocation exactly once. A later answer is ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  // {"ok": result}
  virtual void resolve(base::ordered_json result) = 0;
  // {"err": rejection}: an error record object, or a plain JSON string.
  virtual void reject(base::ordered_json rejection) = 0;
};

struct Invocation {
  std::string command;
  // The argument object as the front end sent it (any JSON value; readers check kinds).
  base::ordered_json args = base::ordered_json::object();
  std::shared_ptr<Reply> reply;
};

// The invocation handler answers, or starts something that will answer, and returns kHandled;
// kNotHandled leaves the reply untouched and the shell rejects with `kUnknownCommandText`.
enum class Handled { kHandled, kNotHandled };

// --- window, tray and application events ---

struct WindowEvent {
  enum class Kind { kCloseRequested };
  Kind kind = Kind::kCloseRequested;
  std::string label;
  // Set by the hook to keep the window open.
  bool prevent_close = false;
};

struct RunEvent {
  enum class Kind { kExitRequested, kExit, kReopen };
  Kind kind = Kind::kExitRequested;
  // kReopen: whether a window of the application is visible.
  bool has_visible_windows = false;
  // kExitRequested: set by the hook to keep the application running.
  bool prevent_exit = false;
};

// The tray image, by index: 0 the base icon, 1 check mark (connected), 2 exclamation mark
// (failed).
enum class TrayIconKind { kBase = 0, kConnected = 1, kFailed = 2 };

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  base::ordered_json to_json() const;
};

class Shell;

// Called on the main thread by the shell. Any hook may be empty.
struct ShellHooks {
  // A second launch of the program handed its arguments and working folder to this one.
  std::function<void(Shell&, std::vector<std::string> args, std::filesystem::path cwd)>
      on_second_instance;
  // Runs once the main window exists (hidden) and before the first invocation is delivered.
  // An error text aborts the start: the shell prints "zorv-cli: <text>" and exits 1.
  std::function<base::Result<void, std::string>(Shell&)> setup;
  std::function<Handled(Shell&, Invocation&)> invoke;
  std::function<void(Shell&, WindowEvent&)> on_window_event;
  std::function<void(Shell&, RunEvent&)> on_run_event;
};

using MenuHandler = std::function<void(Shell&, std::string_view item_id)>;
using FileDialogCallback = std::function<void(std::optional<std::filesystem::path>)>;

class Shell {
 public:
  explicit Shell(base::Runtime& runtime) : m_runtime(runtime) {}
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application on the calling (main) thread: single-instance check, main window,
  // `setup`, then the event loop until exit. Returns the process's exit status. Called once.
  virtual int run(ShellHooks hooks) = 0;

  // --- events to the front end ---
  // Every web view of the application receives the event.
  virtual base::Result<void> emit(std::string_view event, const base::ordered_json& payload) = 0;

  // --- main window ---
  // Shows, un-minimises and focuses the main window (and the application).
  virtual void show_main_window() = 0;
  // Hides the main window and the application.
  virtual void hide_main_window() = 0;
  virtual bool main_window_visible() = 0;

  // --- tray ---
  // Builds the tray icon (template image `icon`) with its menu; menu clicks go to `on_menu`
  // on the main thread.
  virtual base::Result<void> create_tray(TrayIconKind icon, std::vector<MenuItem> items,
                                         MenuHandler on_menu) = 0;
  virtual base::Result<void> set_tray_icon(TrayIconKind icon) = 0;
  virtual base::Result<void> set_menu_item_text(std::string_view id, std::string_view text) = 0;
  virtual base::Result<void> set_menu_item_enabled(std::string_view id, bool enabled) = 0;

  // --- application ---
  // Asks the event loop to end with `code`: the run hook sees kExitRequested (which it may
  // prevent) and then kExit.
  virtual void exit(int code) = 0;
  // Runs `job` on the main thread, after the events already queued.
  virtual void run_on_main(std::function<void()> job) = 0;
  // Requested when the event loop ends; long waits of background tasks watch it.
  std::stop_token stop_token() const { return m_stopping.get_token(); }
  // Any thread. The application is on its way out: a later launch is no longer absorbed by
  // this instance but waits for it to end.
  void stop_taking_launches() { m_ending.store(true); }
  bool taking_launches() const { return !m_ending.load(); }

  // --- native facilities ---
  // Asks the user for one file; the callback runs on the main thread, with nothing when the
  // dialog was cancelled or cannot be shown.
  virtual void pick_file(std::string_view title, FileDialogCallback done) = 0;
  virtual base::Result<std::string> read_clipboard_text() = 0;
  virtual base::Result<void> write_clipboard_text(std::string_view text) = 0;

  // --- path resolver ---
  // "$HOME/Library/Application Support/<identifier>".
  virtual base::Result<std::filesystem::path> app_data_dir() = 0;
  // The bundle's "Contents/Resources" (beside the folder of the executable).
  virtual base::Result<std::filesystem::path> resource_dir() = 0;

  // The async run time: tasks, blocking pool and the clock every wait uses.
  base::Runtime& runtime() { return m_runtime; }

  // --- managed state ---
  // Registers one shared object per type; a second registration of a type is refused (false).
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_state_mutex);
    return m_state.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered object of that type, or nullptr before it is registered.
  template <typename T>
  std::shared_ptr<T> try_state() {
    std::lock_guard lock(m_state_mutex);
    auto it = m_state.find(std::type_index(typeid(T)));
    if (it == m_state.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  // Implementations call this when the event loop ends, before returning from `run`.
  void request_stop() { m_stopping.request_stop(); }
  // Drops the managed state at the end of `run`, so that background objects release their
  // threads while the runtime still exists.
  void clear_state() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
    {
      std::lock_guard lock(m_state_mutex);
      dropped.swap(m_state);
    }
    // Destroyed outside the lock: a background object joins threads that may be looking up
    // managed state at this moment.
    dropped.clear();
  }

 private:
  base::Runtime& m_runtime;
  std::stop_source m_stopping;
  std::atomic<bool> m_ending{false};
  std::mutex m_state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

// The path resolver both shells use: the application data folder of `identifier` under
// $HOME, and the resource folder beside the running executable ("Contents/MacOS/x" ->
// "Contents/Resources").
base::Result<std::filesystem::path> default_app_data_dir(std::string_view identifier);
base::Result<std::filesystem::path> default_resource_dir();

}  // namespace zorv_cli_lib::shell
