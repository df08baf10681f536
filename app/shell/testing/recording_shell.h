// Test doubles of the shell: `RecordingShell` records what the application shows (events,
// window, tray, exit) and runs main-thread jobs at once; `RecordedReply` keeps the answer of
// one invocation. `SubscriptionServer` is a provider on 127.0.0.1 that answers the
// subscription path per token, checks basic authentication and is trusted by the
// application's HTTP client through the sandbox's trust settings. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "app/shell/state.h"
#include "sim/testing/https_server.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::testing {

struct RecordedEvent {
  std::string name;
  base::ordered_json payload;
};

class RecordingShell final : public shell::Shell {
 public:
  RecordingShell(base::Runtime& runtime, std::filesystem::path resource_dir)
      : shell::Shell(runtime), m_resource_dir(std::move(resource_dir)) {}
  ~RecordingShell() override;

  int run(shell::ShellHooks) override { return 0; }
  base::Result<void> emit(std::string_view event, const base::ordered_json& payload) override;
  void show_main_window() override { record("window shown"); }
  void hide_main_window() override { record("window hidden"); }
  bool main_window_visible() override { return false; }
  base::Result<void> create_tray(shell::TrayIconKind icon, std::vector<shell::MenuItem>,
                                 shell::MenuHandler) override;
  base::Result<void> set_tray_icon(shell::TrayIconKind icon) override;
  base::Result<void> set_menu_item_text(std::string_view id, std::string_view text) override;
  base::Result<void> set_menu_item_enabled(std::string_view, bool) override { return {}; }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  void run_on_main(std::function<void()> job) override { job(); }
  void pick_file(std::string_view, shell::FileDialogCallback done) override { done(std::nullopt); }
  base::Result<std::string> read_clipboard_text() override { return std::string(); }
  base::Result<void> write_clipboard_text(std::string_view) override { return {}; }
  base::Result<std::filesystem::path> app_data_dir() override;
  base::Result<std::filesystem::path> resource_dir() override { return m_resource_dir; }

  // Ends background loops that watch the shell's stop token.
  void stop() { request_stop(); }

  std::vector<RecordedEvent> events();
  std::vector<RecordedEvent> events_named(std::string_view name);
  // Waits (real time) until `count` events of that name were emitted.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // "window shown", "tray_icon 1", "menu tray-status 已连接", "exit 0", in order.
  std::vector<std::string> effects();
  void clear();

 private:
  void record(std::string effect);

  std::filesystem::path m_resource_dir;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<RecordedEvent> m_events;
  std::vector<std::string> m_effects;
};

class RecordedReply final : public shell::Reply {
 public:
  void resolve(base::ordered_json result) override { set("ok", std::move(result)); }
  void reject(base::ordered_json rejection) override { set("err", std::move(rejection)); }
  // {"ok": ...} or {"err": ...} once answered.
  std::optional<base::ordered_json> answer();
  std::optional<base::ordered_json> wait(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  int answers();

 private:
  void set(const char* key, base::ordered_json value);
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<base::ordered_json> m_answer;
  int m_answers = 0;
};

// A proxy-core configuration with `nodes` nodes named "node-1", "node-2", ... (on loopback
// ports nothing listens on), a selector over them and a direct outbound. Compact, with
// members in the order given (not sorted), so that tests see the stored form differ.
std::string sample_config(int nodes = 2);

// A well-formed 46-character token ending in `tail` (at most 40 characters).
std::string token_for(std::string_view tail);

class SubscriptionServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Runs on the server's thread before answering a request for that token.
  using Hook = std::function<void()>;

  // Starts on a free loopback port and writes its CA into the sandbox's trusted roots.
  explicit SubscriptionServer(const zorv_sim::testing::SandboxEnv& sandbox);

  void answer(const std::string& token, Answer answer);
  void on_request(const std::string& token, Hook hook);
  // "https://zorv:<token>@127.0.0.1:<port>/v1/mobile/profile".
  std::string link(const std::string& token) const;
  std::string host() const;
  int requests(const std::string& token);
  // Stops answering: later downloads fail to connect.
  void shut_down();

 private:
  std::unique_ptr<zorv_sim::testing::HttpsServer> m_server;
  std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  std::map<std::string, Hook> m_hooks;
  std::map<std::string, int> m_requests;
  int m_port = 0;
};

// The application in a fresh sandbox without a window: a shell that records, the run time,
// a subscription provider, and `AppState` built as start-up builds it (no tunnel client) and
// registered.
class TestApp {
 public:
  explicit TestApp(std::shared_ptr<base::Clock> clock = base::real_clock());
  ~TestApp();

  zorv_sim::testing::SandboxEnv& sandbox() { return m_sandbox; }
  base::Runtime& runtime() { return *m_runtime; }
  RecordingShell& shell() { return *m_shell; }
  AppState& state() { return *m_state; }
  std::shared_ptr<AppState> shared_state() { return m_state; }
  // A provider on loopback that the state's HTTP client trusts.
  SubscriptionServer& server() { return *m_server; }

 private:
  zorv_sim::testing::SandboxEnv m_sandbox;
  std::unique_ptr<base::Runtime> m_runtime;
  std::unique_ptr<RecordingShell> m_shell;
  std::unique_ptr<SubscriptionServer> m_server;
  std::shared_ptr<AppState> m_state;
};

}  // namespace zorv_cli_lib::testing
