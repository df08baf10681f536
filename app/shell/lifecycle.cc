// The window, the tray menu and the orderly way out. The tray and window calls only look at
// atomic flags, update menu items or hand work to the run time; the waits of the shutdown are
// sleeps on the run time's clock.
#include "app/shell/lifecycle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "app/commands/commands.h"
#include "app/commands/events.h"
#include "app/shell/state.h"
#include "app/shell/update.h"

namespace zorv_cli_lib::lifecycle {

namespace {

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

struct MenuRow {
  std::string status;
  bool connect = false;
  bool disconnect = false;
};

MenuRow menu_row(const connection::ConnectionState& state) {
  if (std::holds_alternative<connection::Idle>(state))
    return {std::string(kStatusIdle), true, false};
  if (std::holds_alternative<connection::Connecting>(state)) {
    return {std::string(kStatusConnecting), false, false};
  }
  if (const auto* up = std::get_if<connection::Connected>(&state)) {
    std::string text =
        up->node ? fmt::format(kStatusConnectedNode, *up->node) : std::string(kStatusConnected);
    return {std::move(text), false, true};
  }
  if (std::holds_alternative<connection::Disconnecting>(state)) {
    return {std::string(kStatusDisconnecting), false, false};
  }
  return {std::string(kStatusFailed), true, true};
}

void tray_connect(shell::Shell& shell) {
  shell.runtime().tasks().post([&shell] {
    auto state = shell.try_state<AppState>();
    if (!state) return;
    auto connected = commands::connect_active(*state);
    if (connected) {
      std::lock_guard lock(CONNECTION_EVENT_MUTEX);
      if (state->connection->snapshot().state == connected->state) {
        (void)shell.emit(events::kConnectionChanged, connected->to_json());
      }
    } else {
      report_action_failure(shell, connected.error());
    }
  });
}

void tray_disconnect(shell::Shell& shell) {
  shell.runtime().tasks().post([&shell] {
    auto state = shell.try_state<AppState>();
    if (!state) return;
    // On success the connection observer has already reported the change.
    if (auto done = state->connection->disconnect(); !done) {
      report_action_failure(shell, done.error());
    }
  });
}

// The process's termination signals, turned into the shell's exit request so that they take
// the same road as a quit from the menu. A signal handler may only write to a pipe; the
// watcher thread reads it. Managed state: dropping it stops the thread and restores the
// default handlers.
class TerminationWatch {
 public:
  static std::shared_ptr<TerminationWatch> start(shell::Shell& shell);
  ~TerminationWatch();

 private:
  std::array<int, 2> m_stop{-1, -1};
  bool m_hangup = false;  // SIGHUP is watched
  std::jthread m_thread;
};

std::atomic<int> g_signal_pipe{-1};

void on_signal(int) {
  int fd = g_signal_pipe.load();
  if (fd >= 0) (void)!::write(fd, "s", 1);
}

std::shared_ptr<TerminationWatch> TerminationWatch::start(shell::Shell& shell) {
  std::array<int, 2> signals{-1, -1};
  auto watch = std::make_shared<TerminationWatch>();
  if (::pipe2(signals.data(), O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(watch->m_stop.data(), O_CLOEXEC) != 0) {
    for (int fd : signals) {
      if (fd >= 0) ::close(fd);
    }
    return nullptr;
  }
  g_signal_pipe.store(signals[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // SIGHUP too: a closed terminal or a log-out ends the process as surely as SIGTERM, and
  // by default without a word, leaving the system proxy and the core behind. A launch that
  // was told to outlive its terminal (it inherited SIGHUP ignored) keeps ignoring it.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    ::sigaction(SIGHUP, &action, nullptr);
    watch->m_hangup = true;
  }
  watch->m_thread = std::jthread(
      [&shell, read_fd = signals[0], write_fd = signals[1], stop_fd = watch->m_stop[0]] {
        while (true) {
          std::array<pollfd, 2> fds{{{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
          if (::poll(fds.data(), fds.size(), -1) < 0) continue;
          if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) break;
          char drained[16];
          while (::read(read_fd, drained, sizeof(drained)) > 0) {
          }
          shell.exit(0);
        }
        g_signal_pipe.store(-1);
        ::close(read_fd);
        ::close(write_fd);
      });
  return watch;
}

TerminationWatch::~TerminationWatch() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  if (m_hangup) ::signal(SIGHUP, SIG_DFL);
  if (m_stop[1] >= 0) ::close(m_stop[1]);
  if (m_thread.joinable()) m_thread.join();
  if (m_stop[0] >= 0) ::close(m_stop[0]);
}

}  // namespace

base::Result<void, std::string> setup_tray(shell::Shell& shell) {
  std::vector<shell::MenuItem> items = {
      {std::string(kStatusItem), std::string(kStatusIdle), false},
      {std::string(kShowItem), std::string(kShowText), true},
      {std::string(kConnectItem), std::string(kConnectText), true},
      {std::string(kDisconnectItem), std::string(kDisconnectText), true},
      {std::string(kQuitItem), std::string(kQuitText), true},
  };
  auto made = shell.create_tray(shell::TrayIconKind::kBase, std::move(items), on_menu_event);
  if (!made) return base::fail(made.error().message);
  shell.manage(std::make_shared<TrayMenu>());
  return {};
}

void apply_menu_state(shell::Shell& shell, const connection::ConnectionState& state) {
  auto menu = shell.try_state<TrayMenu>();
  if (!menu) return;
  const MenuRow row = menu_row(state);
  // Each change is tried even when an earlier one failed.
  (void)shell.set_menu_item_text(menu->status, row.status);
  (void)shell.set_menu_item_enabled(menu->connect, row.connect);
  (void)shell.set_menu_item_enabled(menu->disconnect, row.disconnect);
}

void apply_tray_state(shell::Shell& shell, std::uint64_t seq, shell::TrayIconKind icon) {
  // Nobody waits for the icon: a stuck change never delays a later snapshot, and a change
  // that runs after a newer snapshot was numbered does nothing.
  shell.runtime().blocking().post([&shell, seq, icon] {
    if (TRAY_ICON_SEQ.load() != seq) return;
    (void)shell.set_tray_icon(icon);
  });
}

void on_menu_event(shell::Shell& shell, std::string_view item_id) {
  if (item_id == kShowItem) {
    show_main_window(shell);
  } else if (item_id == kConnectItem) {
    tray_connect(shell);
  } else if (item_id == kDisconnectItem) {
    tray_disconnect(shell);
  } else if (item_id == kQuitItem) {
    auto state = shell.try_state<AppState>();
    if (!state || state->quitting.exchange(true)) return;
    write_stderr_line(kMenuQuitLine);
    begin_shutdown(shell);
  }
}

void show_main_window(shell::Shell& shell) { shell.show_main_window(); }

void hide_main_window(shell::Shell& shell) { shell.hide_main_window(); }

void report_action_failure(shell::Shell& shell, const AppError& error) {
  // The window first, so that the front end showing the error is visible.
  show_main_window(shell);
  (void)shell.emit(events::kActionError, error.to_json());
}

void begin_shutdown(shell::Shell& shell) {
  // A launch from now on would only show the window of an instance that goes away.
  shell.stop_taking_launches();
  shell.runtime().tasks().post([&shell] {
    auto state = shell.try_state<AppState>();
    if (state) {
      auto manager = state->connection;
      base::Clock& clock = shell.runtime().clock();
      manager->begin_shutdown();
      const auto connect_deadline = clock.now() + kShutdownConnectWait;
      while (manager->connects_in_flight() != 0 && clock.now() < connect_deadline) {
        clock.sleep_for(kShutdownPollStep);
      }
      // A disconnect that outlives its limit goes on in the background; the synchronous
      // disconnect of the exit event takes down what is left.
      auto done = shell.runtime().blocking().submit([manager] { (void)manager->disconnect(); });
      const auto disconnect_deadline = clock.now() + kShutdownDisconnectLimit;
      while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             clock.now() < disconnect_deadline) {
        clock.sleep_for(kShutdownPollStep);
      }
    }
    shell.exit(0);
  });
}

void watch_termination_signals(shell::Shell& shell) {
  if (auto watch = TerminationWatch::start(shell)) shell.manage(std::move(watch));
}

}  // namespace zorv_cli_lib::lifecycle

namespace zorv_cli_lib::run {

void on_window_event(shell::Shell& shell, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kCloseRequested ||
      event.label != shell::kMainWindowLabel) {
    return;
  }
  auto state = shell.try_state<AppState>();
  if (state && state->quitting.load()) return;
  // Closing only hides: the application keeps running in the menu bar.
  event.prevent_close = true;
  lifecycle::hide_main_window(shell);
}

void on_run_event(shell::Shell& shell, shell::RunEvent& event) {
  auto state = shell.try_state<AppState>();
  switch (event.kind) {
    case shell::RunEvent::Kind::kExitRequested:
      if (!state || state->quitting.exchange(true)) return;
      lifecycle::write_stderr_line(lifecycle::kExitRequestLine);
      event.prevent_exit = true;
      lifecycle::begin_shutdown(shell);
      return;
    case shell::RunEvent::Kind::kExit:
      // A download under way holds the update manager and would keep the process, drained of
      // its tasks after the loop, alive until the whole package arrived.
      if (auto updates = shell.try_state<update::UpdateManager>()) updates->shutdown();
      if (!state) return;
      lifecycle::write_stderr_line(lifecycle::kExitLine);
      state->connection->disconnect_blocking();
      return;
    case shell::RunEvent::Kind::kReopen:
      if (!event.has_visible_windows) lifecycle::show_main_window(shell);
      return;
  }
}

}  // namespace zorv_cli_lib::run
