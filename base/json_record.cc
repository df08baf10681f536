/*
 * Turns record text into an ordered tree that still shows repeated members, then reads typed
 * fields from it with errors that name the place. `parse_json_record` scans the text and feeds
 * parser events to a builder; `Members::of` then indexes the known members of one object, and its
 * typed getters pass each found value and its path to the free `read_*` functions. The index
 * points into the tree, so the tree must outlive it unchanged. The conversions at the end move
 * values between the sorted and the ordered form.
 */
#include "base/json_record.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/fs.h"
#include "base/utf8.h"

namespace base {

namespace {

// Builds the value like nlohmann's DOM parser, except that a member is appended to its
// object's list as written instead of being merged with an earlier member of that name.
class KeepMembersBuilder final : public nlohmann::json_sax<ordered_json> {
 public:
  // The tree is built in place in the caller's value, which must outlive the builder.
  explicit KeepMembersBuilder(ordered_json& root) : m_root(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(ordered_json::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) override {
    // Pushes the address where the container was stored, so that later events fill the tree itself
    // and not a temporary.
    m_stack.push_back(put_container(ordered_json::object()));
    return true;
  }
  bool key(string_t& name) override {
    // ordered_map is a vector of pairs; appending directly keeps a repeated name.
    auto& members = *m_stack.back()->get_ptr<ordered_json::object_t*>();
    // The null holds the place until the value event arrives.
    members.emplace_back(std::move(name), nullptr);
    // Taken after the append, since growing the vector can move its pairs. It stays valid until
    // the next key of the same object is appended.
    m_slot = &members.back().second;
    return true;
  }
  bool end_object() override {
    // `m_slot` may now point into the closed object. That is harmless to the next member, because
    // the parser sends a key, which sets the slot again, before each member's value.
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) override {
    m_stack.push_back(put_container(ordered_json::array()));
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) override {
    // Keeps the text for `error()`; returning false makes `sax_parse` stop and return false.
    m_error = error.what();
    return false;
  }

  const std::string& error() const { return m_error; }

 private:
  template <typename Value>
  bool put(Value&& value) {
    // The parentheses matter: braces would pick nlohmann's initializer-list constructor and wrap
    // the value in an array. The returned address is dropped because a scalar is never an open
    // container.
    put_container(ordered_json(std::forward<Value>(value)));
    return true;
  }

  // Places a value where the parser stands: the root, the slot of the last key, or the end
  // of the open array. Returns where it now lives.
  ordered_json* put_container(ordered_json value) {
    // No container is open, so this is the document's top value, scalar or container.
    if (m_stack.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    ordered_json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.get_ptr<ordered_json::array_t*>()->push_back(std::move(value));
      return &parent.get_ptr<ordered_json::array_t*>()->back();
    }
    *m_slot = std::move(value);
    return m_slot;
  }

  ordered_json& m_root;
  // Open containers; their addresses stay put because only the innermost one grows.
  std::vector<ordered_json*> m_stack;
  // Null until the first key; read only when the innermost open container is an object.
  ordered_json* m_slot = nullptr;
  std::string m_error;
};

}  // namespace

Result<ordered_json> parse_json_record(std::string_view text) {
  TRY_VOID(check_json_text(text));
  ordered_json root;
  KeepMembersBuilder builder(root);
  bool parsed = false;
  try {
    // Strict mode refuses anything but whitespace after the value. Syntax errors arrive through
    // `parse_error` and a false result, not as exceptions.
    parsed = ordered_json::sax_parse(text, &builder, ordered_json::input_format_t::json,
                                     /*strict=*/true);
  } catch (const std::exception& error) {
    return fail(Error::invalid_data(lossy_utf8(error.what())));
  }
  if (!parsed) {
    // The reader quotes what it read before the error, which can end inside a character.
    return fail(Error::invalid_data(builder.error().empty() ? "invalid JSON"
                                                            : lossy_utf8(builder.error())));
  }
  return root;
}

std::string_view json_type_name(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::object:
      return "object";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "boolean";
    case ordered_json::value_t::number_integer:
    // Signed and unsigned storage share one name, since the difference is not visible in the JSON
    // text.
    case ordered_json::value_t::number_unsigned:
      return "integer";
    case ordered_json::value_t::number_float:
      return "floating-point number";
    case ordered_json::value_t::binary:
      return "binary";
    case ordered_json::value_t::discarded:
      break;
  }
  return "discarded";
}

namespace {

// The value as a signed 64-bit integer, when it is an integer in that range.
std::optional<std::int64_t> as_int64(const ordered_json& value) {
  // Tested first because `is_number_integer` is true for unsigned values too; 9223372036854775808
  // would otherwise come back from the signed read as a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A number as written, any other value by its type, for error texts.
std::string shown(const ordered_json& value) {
  // Only numbers are dumped. A string appears as the word "string", so its contents stay out of
  // the error.
  return value.is_number() ? value.dump() : std::string(json_type_name(value));
}

// With `where` "profiles[2].port" the message reads "profiles[2].port: expected ..."; an empty
// `where` drops the colon as well.
Error problem(std::string_view where, std::string_view text) {
  std::string message = where.empty() ? std::string() : std::string(where) + ": ";
  message += text;
  return Error::invalid_data(std::move(message));
}

// A scalar of one JSON flavour as the other, with its exact stored type.
template <typename To, typename From>
To scalar_as(const From& value) {
  switch (value.type()) {
    case From::value_t::boolean:
      return value.template get<bool>();
    case From::value_t::string:
      return value.template get<std::string>();
    case From::value_t::number_integer:
      return value.template get<std::int64_t>();
    case From::value_t::number_unsigned:
      return value.template get<std::uint64_t>();
    case From::value_t::number_float:
      return value.template get<double>();
    // Callers handle objects and arrays before this call, so null is the usual case here; a binary
    // value would also become null.
    default:
      return nullptr;
  }
}

}  // namespace

// The result stores views of the names in `known` and pointers into `value`, not copies. Both must
// outlive it, which string literals do for the names. `known` must not list a name twice, or a
// single member would match both entries and be reported as a duplicate.
Result<Members> Members::of(const ordered_json& value,
                            std::initializer_list<std::string_view> known, std::string where) {
  if (!value.is_object()) {
    std::string text = where.empty() ? std::string() : where + ": ";
    text += "expected an object, found ";
    text += json_type_name(value);
    return fail(Error::invalid_data(std::move(text)));
  }
  std::vector<std::pair<std::string_view, const ordered_json*>> found;
  // Walks the raw member list, because a lookup by name stops at the first match and would hide a
  // repeat.
  for (const auto& [name, member] : *value.get_ptr<const ordered_json::object_t*>()) {
    for (std::string_view candidate : known) {
      if (candidate != name) continue;
      // With `known` {"id"}, the object {"x":1,"id":2,"x":3,"id":4} passes both `x` members by and
      // fails at the second `id`.
      for (const auto& [seen, unused] : found) {
        if (seen == candidate) {
          std::string text = where.empty() ? std::string() : where + ": ";
          text += "duplicate field `" + name + "`";
          return fail(Error::invalid_data(std::move(text)));
        }
      }
      found.emplace_back(candidate, &member);
    }
  }
  return Members(std::move(found), std::move(where));
}

// Searches only the members indexed by `of`: a name left out of `known` gives nullptr even when
// the object has it.
const ordered_json* Members::find(std::string_view name) const {
  for (const auto& [seen, member] : m_found) {
    if (seen == name) return member;
  }
  return nullptr;
}

// The error stands at the object, since there is no member to point at: "profiles[2]: missing
// field `id`". Compare `invalid`, which gives "profiles[2].id: ...".
Error Members::missing(std::string_view name) const {
  std::string text = m_where.empty() ? std::string() : m_where + ": ";
  text += "missing field `";
  text += name;
  text += "`";
  return Error::invalid_data(std::move(text));
}

Error Members::invalid(std::string_view name, std::string_view problem) const {
  std::string text = m_where.empty() ? std::string() : m_where + ".";
  text += name;
  text += ": ";
  text += problem;
  return Error::invalid_data(std::move(text));
}

// For an object at the top, with an empty `where`, the path is the bare name without a leading
// dot.
std::string Members::path(std::string_view name) const {
  return m_where.empty() ? std::string(name) : m_where + "." + std::string(name);
}

Result<const ordered_json*> Members::member(std::string_view name) const {
  const ordered_json* found = find(name);
  if (found == nullptr) return fail(missing(name));
  return found;
}

Result<std::string> Members::string(std::string_view name) const {
  // An absent member leaves through TRY with the missing-field error, so `read_string` sees only a
  // present value. A null counts as present and fails there as a wrong type. The other required
  // getters work alike.
  return read_string(*TRY(member(name)), path(name));
}

Result<std::optional<std::string>> Members::optional_string(std::string_view name) const {
  const ordered_json* found = find(name);
  if (found == nullptr || found->is_null()) return std::optional<std::string>();
  // Only absence and null count as "no value"; any other type is an error, so a damaged member is
  // not mistaken for an unset one.
  if (!found->is_string()) {
    return fail(
        invalid(name, "expected a string or null, found " + std::string(json_type_name(*found))));
  }
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::int64_t> Members::int64(std::string_view name) const {
  return read_int64(*TRY(member(name)), path(name));
}

Result<std::optional<std::int64_t>> Members::optional_int64(std::string_view name) const {
  const ordered_json* found = find(name);
  if (found == nullptr || found->is_null()) return std::optional<std::int64_t>();
  // Empty for a wrong type and for an integer above the signed range alike; the message then shows
  // the number or the type found.
  std::optional<std::int64_t> number = as_int64(*found);
  if (!number) {
    return fail(invalid(name, "expected a signed 64-bit integer or null, found " + shown(*found)));
  }
  return std::optional<std::int64_t>(*number);
}

Result<std::uint64_t> Members::uint64(std::string_view name) const {
  return read_uint64(*TRY(member(name)), path(name));
}

Result<std::uint32_t> Members::uint32(std::string_view name) const {
  return read_uint32(*TRY(member(name)), path(name));
}

Result<std::uint16_t> Members::uint16(std::string_view name) const {
  return read_uint16(*TRY(member(name)), path(name));
}

Result<bool> Members::boolean(std::string_view name) const {
  return read_bool(*TRY(member(name)), path(name));
}

Result<std::string> read_string(const ordered_json& value, std::string_view where) {
  if (!value.is_string()) {
    return fail(problem(where, "expected a string, found " + std::string(json_type_name(value))));
  }
  return value.get<std::string>();
}

Result<bool> read_bool(const ordered_json& value, std::string_view where) {
  if (!value.is_boolean()) {
    return fail(problem(where, "expected a boolean, found " + std::string(json_type_name(value))));
  }
  return value.get<bool>();
}

Result<std::int64_t> read_int64(const ordered_json& value, std::string_view where) {
  std::optional<std::int64_t> number = as_int64(value);
  // A float is refused even when it is whole: 5.0 is stored as floating point and gives an error,
  // not 5.
  if (!number)
    return fail(problem(where, "expected a signed 64-bit integer, found " + shown(value)));
  return *number;
}

namespace {

// The value as an unsigned integer no larger than `max`. Parsed text gives non-negative
// numbers the unsigned type; values built in code may hold them as signed.
std::optional<std::uint64_t> as_unsigned(const ordered_json& value, std::uint64_t max) {
  std::uint64_t number = 0;
  // With `max` 65535, 443 is returned and 70000 is refused by the last test. A signed 443 takes
  // the second branch to the same result, while -1 matches neither branch.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

}  // namespace

Result<std::uint64_t> read_uint64(const ordered_json& value, std::string_view where) {
  // The limit is the type's own maximum, so only negatives and values that are not integers fail.
  if (auto number = as_unsigned(value, std::numeric_limits<std::uint64_t>::max())) return *number;
  return fail(problem(where, "expected a non-negative integer, found " + shown(value)));
}

Result<std::uint32_t> read_uint32(const ordered_json& value, std::string_view where) {
  if (auto number = as_unsigned(value, std::numeric_limits<std::uint32_t>::max())) {
    // The cast cannot lose bits, because `as_unsigned` has already capped the number at the 32-bit
    // maximum.
    return static_cast<std::uint32_t>(*number);
  }
  return fail(problem(where, "expected an unsigned 32-bit integer, found " + shown(value)));
}

Result<std::uint16_t> read_uint16(const ordered_json& value, std::string_view where) {
  if (auto number = as_unsigned(value, std::numeric_limits<std::uint16_t>::max())) {
    return static_cast<std::uint16_t>(*number);
  }
  return fail(problem(where, "expected an unsigned 16-bit integer, found " + shown(value)));
}

Result<std::string> read_record_file(const std::filesystem::path& path) {
  return read_file_limited(path, kMaxRecordBytes);
}

// Recurses once per level and stops at the first repeated member, passing that error up unchanged.
// The path grows on the way down, so the error names the innermost object.
Result<json> to_sorted(const ordered_json& value, std::string_view where) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, member] : *value.get_ptr<const ordered_json::object_t*>()) {
      // Must precede the assignment, which would overwrite the earlier member without notice.
      if (out.contains(name)) return fail(problem(where, "duplicate field `" + name + "`"));
      // Starting from "lease", the member "ports" becomes "lease.ports" and its second element
      // "lease.ports[1]".
      const std::string inner = where.empty() ? name : std::string(where) + "." + name;
      out[name] = TRY(to_sorted(member, inner));
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    std::size_t index = 0;
    for (const ordered_json& element : value) {
      // The index counts from 0 and advances once per element; with an empty `where` the first
      // path is "[0]".
      out.push_back(TRY(to_sorted(element, fmt::format("{}[{}]", where, index++))));
    }
    return out;
  }
  return scalar_as<json>(value);
}

ordered_json to_ordered(const json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    // A `json` object holds each key once, so this assignment appends every time and cannot fail
    // on a repeat, which is why no Result is needed here.
    for (const auto& [name, member] : value.items()) out[name] = to_ordered(member);
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const json& element : value) out.push_back(to_ordered(element));
    return out;
  }
  return scalar_as<ordered_json>(value);
}

}  // namespace base
