// What the windowed and the headless shell share: the start (single instance, main window,
// set-up hook), the exit request with its run events, the delivery of an invocation, the
// closing of the main window, the window's visibility, the path resolver, and replies that
// answer once. Each shell supplies only its event loop and how it shows things. `run` and the
// members marked "main thread" run on the thread that called `run`; the others on any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.h"

namespace zorv_cli_lib::shell {

// A reply that passes on only its first answer.
class OnceReply : public Reply {
 public:
  void resolve(base::ordered_json result) final { answer_once("ok", std::move(result)); }
  void reject(base::ordered_json rejection) final { answer_once("err", std::move(rejection)); }

 protected:
  // Called at most once, with "ok" or "err" and the value.
  virtual void answer(std::string_view key, base::ordered_json value) = 0;

 private:
  void answer_once(std::string_view key, base::ordered_json value) {
    if (m_answered.exchange(true)) return;
    answer(key, std::move(value));
  }
  std::atomic<bool> m_answered{false};
};

class ShellBase : public Shell {
 public:
  ShellBase(base::Runtime& runtime, std::vector<std::string> args)
      : Shell(runtime), m_args(std::move(args)) {}

  // Claims the single instance (a second launch hands its arguments over and ends with 0),
  // builds the hidden main window, runs the set-up hook, then the event loop until an exit
  // request goes through. A start that fails prints its text and ends with 1.
  int run(ShellHooks hooks) final;

  void exit(int code) final;
  bool main_window_visible() final { return m_visible.load(); }
  base::Result<std::filesystem::path> app_data_dir() override;
  base::Result<std::filesystem::path> resource_dir() override;

  // Main thread. Asks the run hook; unless it prevents the exit, announces it and ends the
  // event loop with `code`. Nothing once the loop is ending.
  void request_exit(int code);

 protected:
  // --- what each shell supplies ---
  // Before anything else; an error text ends the start.
  virtual base::Result<void> open_display() { return {}; }
  // The main window, hidden.
  virtual base::Result<void> build_main_window() { return {}; }
  // Main thread: runs events until `exit_decided()`.
  virtual void run_event_loop() = 0;
  // Main thread: the exit was decided; a loop that waits for events is woken.
  virtual void quit_event_loop() {}
  // Main thread, after the loop ended and stop was requested, before the single instance is
  // given up.
  virtual void after_event_loop() {}
  // Main thread, after the single instance was given up, before the managed state is dropped.
  virtual void release_main_window() {}

  // --- shared handling ---
  // Main thread: hands the invocation to the invoke hook; one nobody handles is rejected with
  // `kUnknownCommandText`.
  void deliver(Invocation& invocation);
  // Main thread: the user closed the main window. Unless the window hook keeps it, it is
  // hidden and the application is asked to exit.
  void close_requested();
  void set_visible(bool visible) { m_visible = visible; }
  bool exit_decided() const { return m_done; }
  const std::vector<std::string>& args() const { return m_args; }
  ShellHooks& hooks() { return m_hooks; }

 private:
  ShellHooks m_hooks;
  std::vector<std::string> m_args;
  std::atomic<bool> m_visible{false};
  // Main thread only.
  bool m_done = false;
  int m_exit_code = 0;
};

}  // namespace zorv_cli_lib::shell
