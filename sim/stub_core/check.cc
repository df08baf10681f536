// "check -c PATH": answers as a real core's check would for the configurations the system
// writes, and lets a test steer the answer through the "check" member of the knob file:
//   "pid_file": path      write this process's id there first (to see it gone after a kill)
//   "hang_seconds": N     sleep N seconds before answering
//   "signal": N           end by that signal
//   "stdout"/"stderr"     print these texts and exit with "exit" (default 1)
//   "exit": N             exit with N without looking at the file
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/fs.h"
#include "sim/stub_core/knobs.h"
#include "sim/stub_core/stub_core.h"

namespace zorv_stub_core {

namespace {

std::optional<int> int_knob(const base::json& knobs, const char* name) {
  auto it = knobs.find(name);
  if (it == knobs.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

std::optional<std::string> text_knob(const base::json& knobs, const char* name) {
  auto it = knobs.find(name);
  if (it == knobs.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void print_error(const std::string& text) { std::fprintf(stderr, "FATAL %s\n", text.c_str()); }

}  // namespace

int check_main(const std::vector<std::string>& args) {
  const base::json knobs = knob_section("check");

  if (auto pid_file = text_knob(knobs, "pid_file")) {
    (void)base::write_file(*pid_file, std::to_string(::getpid()), 0644);
  }
  if (auto seconds = int_knob(knobs, "hang_seconds"); seconds && *seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  }
  if (auto signal = int_knob(knobs, "signal")) {
    std::fflush(nullptr);
    ::signal(*signal, SIG_DFL);
    ::raise(*signal);
  }
  auto out = text_knob(knobs, "stdout");
  auto err = text_knob(knobs, "stderr");
  auto exit_code = int_knob(knobs, "exit");
  if (out || err) {
    if (out) std::fputs(out->c_str(), stdout);
    if (err) std::fputs(err->c_str(), stderr);
    return exit_code.value_or(1);
  }
  if (exit_code) return *exit_code;

  auto path = config_path(args);
  if (!path) {
    print_error(path.error().text());
    return 1;
  }
  auto config = read_config(*path);
  if (!config) {
    print_error(config.error().text());
    return 1;
  }
  if (auto problem = first_problem(*config)) {
    print_error("decode config at " + path->string() + ": " + *problem);
    return 1;
  }
  return 0;
}

}  // namespace zorv_stub_core
