/*
 * Checks JSON values against an exact expected type and returns either the converted value or a
 * plain error text. A caller parses with `parse_strict`, fetches a member by key and passes it to
 * one of the typed readers; a wrong type ends in `invalid_type`, which words the found value
 * through `describe`. Integers of all widths share one range-checked template. Nothing is kept
 * between calls.
 */
#include "base/json_fields.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

namespace zorv_cli_lib::proxy::json_fields {

std::string describe(const base::json& value) {
  switch (value.type()) {
    case base::json::value_t::null:
      return "null";
    case base::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case base::json::value_t::string:
      // Dumping keeps the quotes and escapes, so a line break inside the string shows as \n in the
      // error text.
      return fmt::format("string {}", value.dump());
    case base::json::value_t::number_integer:
    case base::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case base::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case base::json::value_t::array:
      return "sequence";
    case base::json::value_t::object:
      return "map";
    // Reached by binary and discarded values, which JSON text does not produce.
    default:
      return "value";
  }
}

std::string invalid_type(const base::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

FieldResult<const base::json*> member(const base::json& object, std::string_view key) {
  // nlohmann's `find` gives end() for a value that is not an object, so that case also reads as a
  // missing field. The returned pointer refers into `object` and is valid only while that value
  // lives unchanged.
  const auto it = object.find(key);
  if (it == object.end()) return base::fail(fmt::format("missing field `{}`", key));
  return &*it;
}

FieldResult<bool> as_bool(const base::json& value) {
  if (!value.is_boolean()) return base::fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

FieldResult<std::string> as_string(const base::json& value) {
  if (!value.is_string()) return base::fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

namespace {

// Separates a wrong type from a wrong size: for u16, the text "5" gives "invalid type", while
// 70000 exceeds 65535 and gives "invalid value: integer `70000`, expected u16".
template <typename T>
FieldResult<T> as_integer(const base::json& value, std::string_view name) {
  // Must come before the signed test, because `is_number_integer` is also true for unsigned
  // values.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return base::fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // For the unsigned targets the minimum is 0, so -1 is refused here. The `v > 0` guard keeps
    // negatives out of the unsigned comparison: cast to 64 bits, -1 would become
    // 18446744073709551615 and fail even for i64.
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) >
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return base::fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  return base::fail(invalid_type(value, name));
}

}  // namespace

FieldResult<std::uint16_t> as_u16(const base::json& value) {
  return as_integer<std::uint16_t>(value, "u16");
}
FieldResult<std::uint32_t> as_u32(const base::json& value) {
  return as_integer<std::uint32_t>(value, "u32");
}
FieldResult<std::int64_t> as_i64(const base::json& value) {
  return as_integer<std::int64_t>(value, "i64");
}

FieldResult<base::json> parse_strict(std::string_view text) {
  // One set of seen keys per open object; arrays get an unused entry to keep depths aligned.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int /*depth*/, base::json::parse_event_t event, base::json& parsed) {
    switch (event) {
      case base::json::parse_event_t::object_start:
      case base::json::parse_event_t::array_start:
        seen.emplace_back();
        break;
      case base::json::parse_event_t::object_end:
      case base::json::parse_event_t::array_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case base::json::parse_event_t::key:
        // `insert` reports false for a key already in the innermost set, and only the first repeat
        // is remembered. In {"a":1,"b":{"a":2},"a":3} the inner `a` has its own set, so the last
        // `a` is the duplicate.
        if (!seen.empty() && parsed.is_string() &&
            !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value just read.
    return true;
  };
  base::json value;
  try {
    value = base::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const base::json::exception& e) {
    return base::fail(std::string(e.what()));
  }
  // Checked after parsing, so a syntax error anywhere in the text is reported in preference to a
  // repeated key.
  if (!duplicate.empty()) return base::fail(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

base::ordered_json to_ordered(const base::json& value) {
  if (value.is_object()) {
    base::ordered_json out = base::ordered_json::object();
    // Iteration follows the sorted keys of `value` and each new key is appended, which gives the
    // result that same order. The function recurses once per nesting level.
    for (const auto& [key, member_value] : value.items()) out[key] = to_ordered(member_value);
    return out;
  }
  if (value.is_array()) {
    base::ordered_json out = base::ordered_json::array();
    for (const auto& element : value) out.push_back(to_ordered(element));
    return out;
  }
  // Scalars keep their exact stored type (unsigned, signed, float, string, bool, null).
  switch (value.type()) {
    case base::json::value_t::boolean:
      return value.get<bool>();
    case base::json::value_t::string:
      return value.get<std::string>();
    case base::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case base::json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case base::json::value_t::number_float:
      return value.get<double>();
    default:
      // Null ends here, and so would a binary or discarded value.
      return nullptr;
  }
}

}  // namespace zorv_cli_lib::proxy::json_fields
