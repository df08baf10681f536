// The knobs of "run": the "run" member of the stub core's knob file in the sandbox
// ("<state_dir>/knobs/stub-core.json"), which a test writes before or while a core runs:
//   "exit": N             exit at once with status N
//   "never_ready": true   never open the controller or the inbound
//   "ready_after_ms": N   open them only after N ms
//   "delay": {tag: ms | "fail" | "timeout", "*": ...}
//                         delay test answers for nodes whose server is not on loopback
// Read afresh on every call, so a running core follows changes; a missing or unreadable file
// means no knobs.
#pragma once

#include <string_view>

#include "base/json.h"

namespace zorv_stub_core {

inline constexpr std::string_view kKnobTool = "stub-core";

// Always an object.
base::json run_knobs();

}  // namespace zorv_stub_core
