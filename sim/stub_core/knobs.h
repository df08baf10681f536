// What both halves of the stub core share: the "-c PATH" argument, reading the configuration
// file, and the knob file a test writes to steer the next runs
// ("<state_dir>/knobs/stub-core.json"). Plain functions; each run of the stub reads afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zorv_stub_core {

// The knob file's tool name: knobs/stub-core.json under the simulators' state folder.
inline constexpr std::string_view kKnobTool = "stub-core";

// The whole knob file as an object (missing or unreadable: an empty object). Each subcommand
// reads its own member: "check" for check_main, "run" for run_main.
base::json knobs();
// knobs()[section] when it is an object, else an empty object.
base::json knob_section(std::string_view section);

// The path after "-c" (also "-c=PATH" and "--config PATH"); an error text naming what is
// wrong otherwise.
base::Result<std::filesystem::path> config_path(const std::vector<std::string>& args);

// Reads the file and parses it as one JSON value (any type). The error text says which of
// the two failed, as a real core's would.
base::Result<base::json> read_config(const std::filesystem::path& path);

// The configuration problems a real core plainly refuses, first one found: not an object,
// an outbound that is not an object or lacks a text "tag" or "type", a duplicate outbound
// tag, an inbound without a text "type", a route "final" or rule "outbound" naming no
// outbound. nullopt when none.
std::optional<std::string> first_problem(const base::json& config);

}  // namespace zorv_stub_core
