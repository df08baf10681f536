/*
 * Drives the application's life on the thread that calls `run`: each start step must succeed
 * before the next, and the first failure ends with 1. Other threads get in through `run_on_main`,
 * which carries later launches and `exit` requests over to that thread. Closing the window and
 * calling `exit` both end in `request_exit`, which sets the flag and code that `run` reads once
 * the loop returns.
 */
#include "app/shell/shell_base.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/shell/single_instance.h"

namespace zorv_cli_lib::shell {

namespace {

void print_build_failure(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", std::string(kBuildFailedText).c_str(), message.c_str());
}

}  // namespace

int ShellBase::run(ShellHooks hooks) {
  m_hooks = std::move(hooks);
  if (auto opened = open_display(); !opened) {
    print_build_failure(opened.error().message);
    return 1;
  }
  auto data_dir = app_data_dir();
  if (!data_dir) {
    print_build_failure(data_dir.error().message);
    return 1;
  }
  // With an error code a vanished working folder doesn't throw; the launch then carries an empty
  // `cwd`.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto claimed = single_instance::claim(*data_dir, single_instance::Launch{m_args, cwd});
  if (!claimed) {
    print_build_failure(claimed.error().message);
    return 1;
  }
  if (std::holds_alternative<single_instance::HandedOver>(*claimed)) return 0;
  auto instance = std::move(std::get<std::unique_ptr<single_instance::Instance>>(*claimed));
  // Called on the listener thread. True is answered once the launch is queued, not once the hook
  // has run.
  auto listening = instance->listen([this](single_instance::Launch launch) {
    if (!taking_launches()) return false;
    run_on_main([this, launch = std::move(launch)]() mutable {
      if (m_hooks.on_second_instance) {
        m_hooks.on_second_instance(*this, std::move(launch.args), std::move(launch.cwd));
      }
    });
    return true;
  });
  if (!listening) {
    print_build_failure(listening.error().message);
    return 1;
  }

  if (auto built = build_main_window(); !built) {
    print_build_failure(built.error().message);
    return 1;
  }
  if (m_hooks.setup) {
    if (auto set_up = m_hooks.setup(*this); !set_up) {
      std::fprintf(stderr, "zorv-cli: %s\n", set_up.error().c_str());
      request_stop();
      clear_state();
      return 1;
    }
  }
  // The set-up hook may already have decided the exit, and then the loop is never entered.
  if (!m_done) run_event_loop();

  request_stop();
  after_event_loop();
  // Joins the listener thread and gives up the lock, so a launch waiting for it can go on from
  // here.
  instance.reset();
  release_main_window();
  clear_state();
  return m_exit_code;
}

void ShellBase::request_exit(int code) {
  if (m_done) return;
  RunEvent requested{RunEvent::Kind::kExitRequested};
  if (m_hooks.on_run_event) m_hooks.on_run_event(*this, requested);
  if (requested.prevent_exit) return;
  // Comes before the exit event, so a launch arriving while that hook runs is told to wait for the
  // lock.
  stop_taking_launches();
  RunEvent exiting{RunEvent::Kind::kExit};
  if (m_hooks.on_run_event) m_hooks.on_run_event(*this, exiting);
  m_exit_code = code;
  m_done = true;
  quit_event_loop();
}

void ShellBase::exit(int code) {
  run_on_main([this, code] { request_exit(code); });
}

void ShellBase::deliver(Invocation& invocation) {
  const Handled handled = m_hooks.invoke ? m_hooks.invoke(*this, invocation) : Handled::kNotHandled;
  if (handled == Handled::kNotHandled) {
    invocation.reply->reject(
        base::ordered_json(fmt::format(kUnknownCommandText, invocation.command)));
  }
}

void ShellBase::close_requested() {
  WindowEvent event{WindowEvent::Kind::kCloseRequested, std::string(kMainWindowLabel)};
  if (m_hooks.on_window_event) m_hooks.on_window_event(*this, event);
  if (event.prevent_close) return;
  // The last window closed: the application is asked to exit.
  hide_main_window();
  // If the run hook prevents this exit, the application keeps running with its window hidden.
  request_exit(0);
}

base::Result<std::filesystem::path> ShellBase::app_data_dir() {
  return default_app_data_dir(kIdentifier);
}

base::Result<std::filesystem::path> ShellBase::resource_dir() { return default_resource_dir(); }

}  // namespace zorv_cli_lib::shell
