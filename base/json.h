// JSON helpers around nlohmann-json that never throw. `json` keeps object members in key
// order (proxy-core configurations); `ordered_json` keeps insertion order (records whose
// fields have a fixed order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any reader of the system accepts. Copying,
// comparing and writing a value recurse once per level, so the limit is what keeps a hostile
// file from overflowing a thread's stack (512 KiB for worker threads on macOS) long after it
// was read. Real records and configurations nest fewer than ten levels.
inline constexpr int kMaxJsonDepth = 512;

// What every reader refuses before it parses, each with the line and column (1-based, in
// bytes) where it stands: a NUL byte (the parser would take it for the end of the text), nesting
// deeper than kMaxJsonDepth, and an integer outside the 64-bit range (the parser would
// silently round it to a floating-point number). kInvalidData.
Result<void> check_json_text(std::string_view text);

// Exactly one JSON value, optionally surrounded by whitespace, passed by `check_json_text`.
// The error is kInvalidData and carries the reader's text with the line and column where
// reading stopped.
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
