#include "app/shell/headless/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "app/shell/single_instance.h"
#include "base/fs.h"
#include "base/log.h"

namespace zorv_cli_lib::headless {

namespace {

using Json = base::ordered_json;

class HeadlessReply final : public shell::Reply {
 public:
  HeadlessReply(HeadlessShell& shell, Json id) : m_shell(shell), m_id(std::move(id)) {}
  void resolve(Json result) override { answer("ok", std::move(result)); }
  void reject(Json rejection) override { answer("err", std::move(rejection)); }

 private:
  void answer(const char* key, Json value) {
    if (m_answered.exchange(true)) return;
    Json line{{"id", m_id}, {key, std::move(value)}};
    m_shell.write_line(line);
  }
  HeadlessShell& m_shell;
  Json m_id;
  std::atomic<bool> m_answered{false};
};

}  // namespace

HeadlessShell::HeadlessShell(base::Runtime& runtime, std::vector<std::string> args, int in_fd,
                             int out_fd)
    : shell::Shell(runtime), m_args(std::move(args)), m_in_fd(in_fd), m_out_fd(out_fd) {
  if (::pipe2(m_wake_pipe, O_CLOEXEC) != 0) m_wake_pipe[0] = m_wake_pipe[1] = -1;
}

HeadlessShell::~HeadlessShell() {
  if (m_wake_pipe[1] >= 0) (void)!::write(m_wake_pipe[1], "x", 1);
  if (m_reader.joinable()) m_reader.join();
  for (int fd : m_wake_pipe) {
    if (fd >= 0) ::close(fd);
  }
}

void HeadlessShell::write_line(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard lock(m_out_mutex);
  // A failed write means nobody reads the output any more.
  (void)base::write_all(m_out_fd, text);
}

int HeadlessShell::run(shell::ShellHooks hooks) {
  m_hooks = std::move(hooks);
  auto data_dir = app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "%s: %s\n", std::string(shell::kBuildFailedText).c_str(),
                 data_dir.error().message.c_str());
    return 1;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto claimed = single_instance::claim(*data_dir, single_instance::Launch{m_args, cwd});
  if (!claimed) {
    std::fprintf(stderr, "%s: %s\n", std::string(shell::kBuildFailedText).c_str(),
                 claimed.error().message.c_str());
    return 1;
  }
  if (std::holds_alternative<single_instance::HandedOver>(*claimed)) return 0;
  auto instance = std::move(std::get<std::unique_ptr<single_instance::Instance>>(*claimed));
  auto listening = instance->listen([this](single_instance::Launch launch) {
    run_on_main([this, launch = std::move(launch)]() mutable {
      if (m_hooks.on_second_instance) {
        m_hooks.on_second_instance(*this, std::move(launch.args), std::move(launch.cwd));
      }
    });
  });
  if (!listening) {
    std::fprintf(stderr, "%s: %s\n", std::string(shell::kBuildFailedText).c_str(),
                 listening.error().message.c_str());
    return 1;
  }

  // The main window exists from here on, not visible.
  if (m_hooks.setup) {
    if (auto set_up = m_hooks.setup(*this); !set_up) {
      std::fprintf(stderr, "zorv-cli: %s\n", set_up.error().c_str());
      request_stop();
      clear_state();
      return 1;
    }
  }

  m_reader = std::thread([this] { read_input(); });
  while (!m_done) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_queue_mutex);
      m_queue_ready.wait(lock, [&] { return !m_queue.empty(); });
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    job();
  }
  request_stop();
  if (m_wake_pipe[1] >= 0) (void)!::write(m_wake_pipe[1], "x", 1);
  if (m_reader.joinable()) m_reader.join();
  instance.reset();
  clear_state();
  return m_exit_code;
}

void HeadlessShell::read_input() {
  std::string pending;
  char buffer[8192];
  while (true) {
    pollfd fds[2] = {{m_in_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
    int ready = ::poll(fds, m_wake_pipe[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (m_wake_pipe[0] >= 0 && (fds[1].revents & POLLIN) != 0) return;
    ssize_t n = ::read(m_in_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      run_on_main([this, line = std::move(line)] { handle_line(line); });
    }
  }
  if (!pending.empty()) run_on_main([this, line = std::move(pending)] { handle_line(line); });
  // End of input is an exit request.
  run_on_main([this] { request_exit(0); });
}

void HeadlessShell::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto parsed = base::parse_ordered_json(line);
  if (!parsed || !parsed->is_object()) {
    base::log::warn(kLogTarget, "ignored an input line that is not a JSON object");
    return;
  }
  const Json& message = *parsed;
  if (auto invoke = message.find("invoke"); invoke != message.end() && invoke->is_string()) {
    Json id = message.contains("id") ? message["id"] : Json(nullptr);
    shell::Invocation invocation{invoke->get<std::string>(),
                                 message.contains("args") ? message["args"] : Json::object(),
                                 std::make_shared<HeadlessReply>(*this, id)};
    auto handled = m_hooks.invoke ? m_hooks.invoke(*this, invocation) : shell::Handled::kNotHandled;
    if (handled == shell::Handled::kNotHandled) {
      invocation.reply->reject(
          Json(fmt::format(fmt::runtime(shell::kUnknownCommandText), invocation.command)));
    }
    return;
  }
  if (auto tray = message.find("tray"); tray != message.end() && tray->is_string()) {
    shell::MenuHandler handler;
    {
      std::lock_guard lock(m_ui_mutex);
      handler = m_on_menu;
    }
    if (handler) handler(*this, tray->get<std::string>());
    return;
  }
  if (auto window = message.find("window"); window != message.end() && window->is_string()) {
    if (*window == "close") {
      shell::WindowEvent event{shell::WindowEvent::Kind::kCloseRequested,
                               std::string(shell::kMainWindowLabel)};
      if (m_hooks.on_window_event) m_hooks.on_window_event(*this, event);
      if (!event.prevent_close) {
        // The last window closed: the application is asked to exit.
        hide_main_window();
        request_exit(0);
      }
    } else if (*window == "reopen") {
      shell::RunEvent event{shell::RunEvent::Kind::kReopen, main_window_visible()};
      if (m_hooks.on_run_event) m_hooks.on_run_event(*this, event);
    }
    return;
  }
  if (auto exit = message.find("exit_requested"); exit != message.end() && *exit == true) {
    request_exit(0);
    return;
  }
  base::log::warn(kLogTarget, "ignored an input line of unknown kind");
}

void HeadlessShell::request_exit(int code) {
  if (m_done) return;
  shell::RunEvent requested{shell::RunEvent::Kind::kExitRequested};
  if (m_hooks.on_run_event) m_hooks.on_run_event(*this, requested);
  if (requested.prevent_exit) return;
  shell::RunEvent exiting{shell::RunEvent::Kind::kExit};
  if (m_hooks.on_run_event) m_hooks.on_run_event(*this, exiting);
  m_exit_code = code;
  m_done = true;
}

base::Result<void> HeadlessShell::emit(std::string_view event, const Json& payload) {
  write_line(Json{{"event", event}, {"payload", payload}});
  return {};
}

void HeadlessShell::show_main_window() {
  {
    std::lock_guard lock(m_ui_mutex);
    m_visible = true;
  }
  write_line(Json{{"window", "shown"}});
}

void HeadlessShell::hide_main_window() {
  {
    std::lock_guard lock(m_ui_mutex);
    m_visible = false;
  }
  write_line(Json{{"window", "hidden"}});
}

bool HeadlessShell::main_window_visible() {
  std::lock_guard lock(m_ui_mutex);
  return m_visible;
}

void HeadlessShell::print_menu_locked() {
  Json items = Json::array();
  for (const auto& item : m_menu) items.push_back(item.to_json());
  write_line(Json{{"menu", Json{{"items", std::move(items)}}}});
}

base::Result<void> HeadlessShell::create_tray(shell::TrayIconKind icon,
                                              std::vector<shell::MenuItem> items,
                                              shell::MenuHandler on_menu) {
  std::lock_guard lock(m_ui_mutex);
  if (m_tray_built) return base::fail(base::Error::other("the tray exists already"));
  m_tray_built = true;
  m_menu = std::move(items);
  m_on_menu = std::move(on_menu);
  write_line(Json{{"tray_icon", static_cast<int>(icon)}});
  print_menu_locked();
  return {};
}

base::Result<void> HeadlessShell::set_tray_icon(shell::TrayIconKind icon) {
  std::lock_guard lock(m_ui_mutex);
  if (!m_tray_built) return base::fail(base::Error::not_found("no tray"));
  write_line(Json{{"tray_icon", static_cast<int>(icon)}});
  return {};
}

base::Result<void> HeadlessShell::set_menu_item_text(std::string_view id, std::string_view text) {
  std::lock_guard lock(m_ui_mutex);
  for (auto& item : m_menu) {
    if (item.id == id) {
      if (item.text != text) {
        item.text = std::string(text);
        print_menu_locked();
      }
      return {};
    }
  }
  return base::fail(base::Error::not_found("no menu item " + std::string(id)));
}

base::Result<void> HeadlessShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  std::lock_guard lock(m_ui_mutex);
  for (auto& item : m_menu) {
    if (item.id == id) {
      if (item.enabled != enabled) {
        item.enabled = enabled;
        print_menu_locked();
      }
      return {};
    }
  }
  return base::fail(base::Error::not_found("no menu item " + std::string(id)));
}

void HeadlessShell::exit(int code) {
  run_on_main([this, code] { request_exit(code); });
}

void HeadlessShell::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(m_queue_mutex);
    m_queue.push_back(std::move(job));
  }
  m_queue_ready.notify_one();
}

void HeadlessShell::pick_file(std::string_view, shell::FileDialogCallback done) {
  // No one to ask: the dialog counts as cancelled.
  run_on_main([done = std::move(done)] { done(std::nullopt); });
}

base::Result<std::string> HeadlessShell::read_clipboard_text() {
  std::lock_guard lock(m_ui_mutex);
  return m_clipboard;
}

base::Result<void> HeadlessShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(m_ui_mutex);
  m_clipboard = std::string(text);
  return {};
}

base::Result<std::filesystem::path> HeadlessShell::app_data_dir() {
  return shell::default_app_data_dir(shell::kIdentifier);
}

base::Result<std::filesystem::path> HeadlessShell::resource_dir() {
  return shell::default_resource_dir();
}

}  // namespace zorv_cli_lib::headless
