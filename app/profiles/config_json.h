// Small non-throwing accessors for the configuration modules, the same for the JSON library's
// values and for the compact tree that large configurations are read into: a member of an
// object, a text, a text comparison, and the few changes the road makes. Anything that is not
// an object simply has no members.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/lean_json.h"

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
inline const base::LeanValue* json_member(const base::LeanValue& value, std::string_view key) {
  return value.find(key);
}
inline base::LeanValue* json_member(base::LeanValue& value, std::string_view key) {
  return value.find(key);
}

// The text of a string value, else nothing.
inline std::optional<std::string_view> text_of(const base::json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}
inline std::optional<std::string_view> text_of(const base::LeanValue& value) {
  return value.text();
}

// The member `key` when it is a text, else nothing.
template <typename Value>
std::optional<std::string_view> json_text(const Value& value, std::string_view key) {
  const Value* member = json_member(value, key);
  return member != nullptr ? text_of(*member) : std::nullopt;
}

// True when the member `key` is the text `expected` exactly.
template <typename Value>
bool json_text_is(const Value& value, std::string_view key, std::string_view expected) {
  std::optional<std::string_view> text = json_text(value, key);
  return text && *text == expected;
}

// The members of an object as (key, value) pairs in key order.
inline auto json_members(const base::json& value) { return value.items(); }
inline auto json_members(const base::LeanValue& value) { return value.members(); }

// The changes the road makes, one editor per kind of tree; new values are given as the JSON
// library's values. The lean tree's editor moves an object's members when it adds one and an
// array's elements when it adds one: pointers into them are stale afterwards.
struct JsonEditor {
  using Value = base::json;

  // Sets `key` (replacing any earlier value) and returns the member.
  Value& set(Value& object, std::string_view key, base::json value) const {
    Value& member = object[std::string(key)];
    member = std::move(value);
    return member;
  }
  void erase(Value& object, std::string_view key) const { object.erase(std::string(key)); }
  void push_back(Value& array, base::json value) const { array.push_back(std::move(value)); }
  void push_front(Value& array, base::json value) const {
    array.insert(array.begin(), std::move(value));
  }
  // The member `key`, set to `initial` first when it is absent.
  Value& ensure(Value& object, std::string_view key, base::json initial) const {
    if (Value* member = json_member(object, key)) return *member;
    return set(object, key, std::move(initial));
  }
};

struct LeanEditor {
  using Value = base::LeanValue;
  base::LeanDoc* doc;

  Value& set(Value& object, std::string_view key, const base::json& value) const {
    return *doc->set(object, key, value);
  }
  void erase(Value& object, std::string_view key) const { doc->erase(object, key); }
  void push_back(Value& array, const base::json& value) const { doc->push_back(array, value); }
  void push_front(Value& array, const base::json& value) const { doc->push_front(array, value); }
  Value& ensure(Value& object, std::string_view key, const base::json& initial) const {
    if (Value* member = json_member(object, key)) return *member;
    return set(object, key, initial);
  }
};

}  // namespace zorv_cli_lib::assemble
