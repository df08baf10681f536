/*
 * Scans JSON text byte by byte for what the parser would accept silently or nest too deeply, then
 * parses it with nlohmann-json and turns thrown exceptions into Result errors. Both parse
 * functions run the scan first, so refused text never reaches the parser. Writing goes through a
 * similar wrapper, where the indent chooses the layout. Calls share no state.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <exception>

#include "base/utf8.h"

namespace base {

namespace {

// Integers beyond these magnitudes do not fit the parser's 64-bit integer types.
constexpr std::string_view kMaxUnsigned = "18446744073709551615";
// One more than the largest signed 64-bit value, because the minus sign is gone when the digits
// are compared: -9223372036854775808 passes, -9223372036854775809 is refused.
constexpr std::string_view kMaxNegative = "9223372036854775808";

// Whether the decimal digits `digits` (no sign, no leading zeros) exceed `limit`.
bool exceeds(std::string_view digits, std::string_view limit) {
  // With no leading zeros the longer number is the larger. At equal length character order is
  // numeric order, so a value that may not fit is never converted.
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

Error refused(std::string_view what, std::size_t line, std::size_t column) {
  return Error::invalid_data(fmt::format("{} at line {}, column {}", what, line, column));
}

template <typename J>
Result<J> parse_as(std::string_view text) {
  TRY_VOID(check_json_text(text));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // The reader quotes what it read before the error, which can end inside a character.
    return fail(Error::invalid_data(lossy_utf8(e.what())));
  }
}

template <typename J>
Result<std::string> dump_as(const J& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    return fail(Error::invalid_data(e.what()));
  }
}

}  // namespace

// A scan, not a validator: malformed text that breaks none of the three limits passes here and is
// left to the parser.
Result<void> check_json_text(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return fail(refused("NUL byte", line, i - line_start + 1));
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      continue;
    }
    // Brackets and digits inside a string do not count. In "a\"[" the backslash sets `escaped`, so
    // the next quote does not close the string and the bracket adds no depth.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return fail(refused(fmt::format("nesting deeper than {} levels", kMaxJsonDepth), line,
                              i - line_start + 1));
        }
        break;
      case ']':
      case '}':
        // A stray closer can take the depth below zero; the parser rejects such text.
        --depth;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // A number token; only one without fraction or exponent is read as an integer.
        std::size_t end = i;
        bool integral = true;
        while (end < text.size() &&
               std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
          if (text[end] == '.' || text[end] == 'e' || text[end] == 'E') integral = false;
          ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        std::string_view digits = token;
        const bool negative = digits.starts_with('-');
        if (negative) digits.remove_prefix(1);
        // 1e400 and 1.5 are not integral and 1-2 has a sign inside, so all three skip the range
        // test and go to the parser.
        if (integral && digits.find_first_not_of("0123456789") == std::string_view::npos &&
            exceeds(digits, negative ? kMaxNegative : kMaxUnsigned)) {
          return fail(refused(fmt::format("integer {} outside the 64-bit range", token), line,
                              i - line_start + 1));
        }
        i = end - 1;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

Result<json> parse_json(std::string_view text) { return parse_as<json>(text); }
Result<ordered_json> parse_ordered_json(std::string_view text) {
  return parse_as<ordered_json>(text);
}
Result<std::string> dump_pretty(const json& value) { return dump_as(value, 2); }
Result<std::string> dump_pretty(const ordered_json& value) { return dump_as(value, 2); }
// An indent of -1 selects nlohmann's single-line form.
Result<std::string> dump_compact(const json& value) { return dump_as(value, -1); }
Result<std::string> dump_compact(const ordered_json& value) { return dump_as(value, -1); }

}  // namespace base
