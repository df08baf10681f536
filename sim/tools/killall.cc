// Simulator of "/usr/bin/killall" for the one use the system makes of it, "killall -HUP
// mDNSResponder": silent with exit 0 while the simulated Mac runs that process, else "No
// matching processes belonging to you were found" and exit 1. The state "killall.json"
// lists the running process names ({"processes": [...]}). Knobs: the common ones, keyed by
// the signal option ("-HUP").
#include <iostream>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "killall";

int main_killall(const std::vector<std::string>& args) {
  record_call(kTool, args);
  if (args.empty()) {
    std::cerr << "usage: killall [-delmsvqz] [-help] [-I] [-u user] [-t tty] [-c cmd] "
                 "[-SIGNAL] [cmd]...\n";
    return 1;
  }
  std::string signal = "-TERM";
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    if (arg.starts_with("-")) {
      signal = arg;
    } else {
      names.push_back(arg);
    }
  }
  if (auto knobbed = apply_common_knobs(kTool, signal)) return *knobbed;
  auto state = read_state(kTool);
  bool matched = false;
  if (state && state->is_object() && state->contains("processes")) {
    for (const std::string& name : names) {
      for (const auto& running : (*state)["processes"]) matched |= running == name;
    }
  }
  if (!matched) {
    std::cerr << "No matching processes belonging to you were found\n";
    return 1;
  }
  return 0;
}

const ToolRegistration kRegistration{std::string(kTool), main_killall};

}  // namespace
}  // namespace zorv_sim
