// JSON helpers around nlohmann-json that never throw. `json` keeps object members in key
// order (proxy-core configurations); `ordered_json` keeps insertion order (records whose
// fields have a fixed order).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Exactly one JSON value, optionally surrounded by whitespace. The error is kInvalidData
// and carries the reader's text with the line and column where reading stopped.
Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);

// Two-space indentation, UTF-8 kept as is, no final line break. Invalid UTF-8 inside a
// string is an kInvalidData error.
Result<std::string> dump_pretty(const json& value);
Result<std::string> dump_pretty(const ordered_json& value);
// One line, no spaces.
Result<std::string> dump_compact(const json& value);
Result<std::string> dump_compact(const ordered_json& value);

}  // namespace base
