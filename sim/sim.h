// The frame of the macOS tool simulators. One multi-call program, `zorv-sim`, answers for
// every simulated tool: the sandbox links "/usr/sbin/networksetup" and the others to it and
// it dispatches on the name it was called by. Each simulator keeps its state as JSON in
// "$ZORV_SANDBOX_ROOT/var/db/zorv-standin/<name>.json" and reads its knobs (injected
// failures, hangs) from the same folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace zorv_sim {

// A simulator's entry point: the arguments after the tool name; returns the exit status.
using ToolMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a simulator under its tool name (the base name it is called by). Each simulator
// file holds one static `ToolRegistration`.
struct ToolRegistration {
  ToolRegistration(std::string name, ToolMain main);
};

// The sandbox root this simulator runs in: ZORV_SANDBOX_ROOT, else derived from the path
// the program was called by.
std::filesystem::path sandbox_root();
std::filesystem::path state_dir();  // <root>/var/db/zorv-standin

// Starts this program again with `args` (the tool name first), detached in a session of its
// own with no standard streams, in this sandbox: how the stand-ins start their daemons and
// jobs so that they outlive the run that started them.
base::Result<base::Child> spawn_detached(const std::vector<std::string>& args);

// Reads and replaces one state file under an exclusive lock on "<name>.lock", so that
// simulator runs from several processes never lose an update. A missing file reads as null.
// The states are shared between users as a machine's are (sim/layout.h): a process that may
// not write a state reads it without the lock, and a write keeps the file's owner and mode.
base::Result<void> update_state(std::string_view name,
                                const std::function<void(base::json& state)>& change);
base::Result<base::json> read_state(std::string_view name);

// Knobs: "<state_dir>/knobs/<tool>.json", an object a test writes to make the next runs
// fail or hang. A missing file is an empty object.
base::json read_knobs(std::string_view tool);

// Applies the common knobs of a tool invocation named `command` (for example
// "-getwebproxy"): {"hang": {"<command>|*": seconds}} makes it slow (it sleeps, then goes
// on), {"fail": {"<command>|*": {"exit": N, "stdout": "...", "stderr": "..."}}} makes it fail
// and {"silent": {"<command>|*": true}} makes it print nothing and exit 0. Returns the exit
// status when a knob decided the run.
std::optional<int> apply_common_knobs(std::string_view tool, std::string_view command);

// Appends the arguments of one run to "<state_dir>/<tool>.calls" (one JSON array per line),
// so that tests can see which commands ran.
void record_call(std::string_view tool, const std::vector<std::string>& args);
// The recorded runs of a tool, oldest first.
std::vector<std::vector<std::string>> recorded_calls(std::string_view tool);

}  // namespace zorv_sim
