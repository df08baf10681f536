// JSON helpers around nlohmann-json that never throw. `json` keeps object members in key
// order (proxy-core configurations); `ordered_json` keeps insertion order (records whose
// fields have a fixed order).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The non-throwing read of one member of a loosely kept file (a stand-in's state or knobs, a
// peer's request): the member `key` of `object` as a T, or nullopt when `object` is not an
// object, the member is absent, or it holds another type (an integer out of T's range
// included). nlohmann's `value`, `get` and `operator[]` throw on a wrong type; a reader uses
// this instead and treats nullopt as an absent or damaged member. T is bool, std::string, an
// integer type or double.
template <typename T>
std::optional<T> member_as(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const json& value = *it;
  if constexpr (std::same_as<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (value.is_string()) return value.get<std::string>();
  } else if constexpr (std::same_as<T, double>) {
    if (value.is_number()) return value.get<double>();
  } else if constexpr (std::integral<T>) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(number);
      }
    } else if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (std::in_range<T>(number)) return static_cast<T>(number);
    }
  } else {
    static_assert(std::same_as<T, void>, "member_as reads bool, string, integers and double");
  }
  return std::nullopt;
}

// The member `key` of `object` when `object` is an object that has it, of any type; nullptr
// otherwise. Unlike `operator[]` it neither throws nor inserts.
inline const json* find_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace base
