#include "base/json.h"

#include <exception>

namespace base {

namespace {

template <typename J>
Result<J> parse_as(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(Error::invalid_data(e.what()));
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

Result<json> parse_json(std::string_view text) { return parse_as<json>(text); }
Result<ordered_json> parse_ordered_json(std::string_view text) {
  return parse_as<ordered_json>(text);
}
Result<std::string> dump_pretty(const json& value) { return dump_as(value, 2); }
Result<std::string> dump_pretty(const ordered_json& value) { return dump_as(value, 2); }
Result<std::string> dump_compact(const json& value) { return dump_as(value, -1); }
Result<std::string> dump_compact(const ordered_json& value) { return dump_as(value, -1); }

}  // namespace base
