// Simulator of "/usr/bin/osascript" for the one script the system runs: the administrator
// prompt that restarts a launchd system job,
//   do shell script "/bin/launchctl kickstart -k system/<label>" with prompt "<text>"
//   with administrator privileges
// (one line). The knob {"cancel": true} plays a user who cancels the prompt (stderr
// "0:151: execution error: User canceled. (-128)", exit 1); otherwise the user accepts and
// the kick-start runs through the launchctl simulator, whose status is the exit status. Every
// prompt is recorded in the state "osascript.json" as {"prompts": [{"label", "prompt",
// "outcome"}]}. Any other script is refused: the stand-in runs nothing else as root.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "osascript";
constexpr std::string_view kCommandPrefix = "do shell script \"/bin/launchctl kickstart -k system/";
constexpr std::string_view kPromptPrefix = "\" with prompt \"";
constexpr std::string_view kSuffix = "\" with administrator privileges";

struct Script {
  std::string label;
  std::string prompt;
};

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::optional<Script> parse(std::string_view script) {
  if (!script.starts_with(kCommandPrefix) || !script.ends_with(kSuffix)) return std::nullopt;
  script.remove_prefix(kCommandPrefix.size());
  script.remove_suffix(kSuffix.size() - 1);  // keep the prompt's closing quote
  Script out;
  std::size_t i = 0;
  while (i < script.size() && label_char(script[i])) out.label += script[i++];
  if (out.label.empty()) return std::nullopt;
  script.remove_prefix(i);
  if (!script.starts_with(kPromptPrefix)) return std::nullopt;
  script.remove_prefix(kPromptPrefix.size());
  // The prompt is an AppleScript string: backslash escapes, ending at the final quote.
  for (i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\\' && i + 1 < script.size()) {
      out.prompt += script[++i];
    } else if (c == '"') {
      return i + 1 == script.size() ? std::optional(out) : std::nullopt;
    } else {
      out.prompt += c;
    }
  }
  return std::nullopt;
}

void record(const Script& script, std::string_view outcome) {
  (void)update_state(kTool, [&](base::json& state) {
    if (!state.is_object()) state = base::json::object();
    if (!state["prompts"].is_array()) state["prompts"] = base::json::array();
    state["prompts"].push_back(
        {{"label", script.label}, {"prompt", script.prompt}, {"outcome", outcome}});
  });
}

int main_osascript(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-e") {
    std::cerr << "usage: osascript -e statement\n";
    return 1;
  }
  if (auto knobbed = apply_common_knobs(kTool, "-e")) return *knobbed;
  const auto script = parse(args[1]);
  if (!script) {
    std::cerr << "osascript stand-in: only the administrator restart of a launchd system job "
                 "is simulated\n";
    return 1;
  }
  if (read_knobs(kTool).value("cancel", false)) {
    record(*script, "cancelled");
    std::cerr << "0:151: execution error: User canceled. (-128)\n";
    return 1;
  }
  record(*script, "accepted");
  base::Command command;
  command.argv = {(sandbox_root() / "bin/launchctl").string(), "kickstart", "-k",
                  "system/" + script->label};
  command.env = base::current_environment();
  base::set_env_entry(*command.env, "ZORV_SANDBOX_ROOT", sandbox_root().string());
  auto out = base::run(command);
  if (!out) {
    std::cerr << "0:0: execution error: " << out.error().message << "\n";
    return 1;
  }
  std::cout << out->out;
  if (!out->status.success()) {
    std::cerr << "0:0: execution error: " << out->err << " (" << out->status.code.value_or(1)
              << ")\n";
    return 1;
  }
  return 0;
}

const ToolRegistration kOsascript{std::string(kTool), main_osascript};

}  // namespace
}  // namespace zorv_sim
