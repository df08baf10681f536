// Small non-throwing accessors for the configuration modules: a member of an object, a text
// member, a text comparison. Anything that is not an object simply has no members.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace zorv_cli_lib::assemble {

// The member `key` of `value` when `value` is an object holding it, else nullptr.
inline const base::json* json_member(const base::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
inline base::json* json_member(base::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member `key` when it is a text, else nullptr.
inline const std::string* json_text(const base::json& value, std::string_view key) {
  const base::json* member = json_member(value, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                  : nullptr;
}

// True when the member `key` is the text `expected` exactly.
inline bool json_text_is(const base::json& value, std::string_view key, std::string_view expected) {
  const std::string* text = json_text(value, key);
  return text != nullptr && *text == expected;
}

}  // namespace zorv_cli_lib::assemble
