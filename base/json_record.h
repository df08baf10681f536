// The strict reader of the system's records (profile list, runtime record, secret file, proxy
// lease and its backup). `parse_json_record` keeps every object member as written, a member
// given twice included (nlohmann's own parse keeps only one), so that a record reader can
// refuse a known member that occurs twice while skipping unknown ones; it refuses what
// `check_json_text` refuses (nesting deeper than kMaxJsonDepth above all). `Members` is that
// reader's view of one object. Plain functions and values; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace base {

// Files read as records are refused above this size: a record is a few kilobytes, and a
// reader must not be made to hold an arbitrarily large file (and its parsed tree) in memory.
inline constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;

// Exactly one JSON value, optionally surrounded by whitespace. Objects keep their members in
// the order written, duplicates included; look members up through `Members`, not `find`.
// Errors are kInvalidData with the reader's text (line and column).
Result<ordered_json> parse_json_record(std::string_view text);

// A whole record file, at most kMaxRecordBytes; kNotFound when it does not exist.
Result<std::string> read_record_file(const std::filesystem::path& path);

// The same value with each object's members in key order (for values held as `json`). Fails
// on a member given twice in one object, which `json` cannot hold; `where` starts the error.
Result<json> to_sorted(const ordered_json& value, std::string_view where = {});
// The same value with each object's members kept in the key order `json` has.
ordered_json to_ordered(const json& value);

// Typed reads of one value; errors are kInvalidData texts that start with `where`.
Result<std::string> read_string(const ordered_json& value, std::string_view where);
Result<bool> read_bool(const ordered_json& value, std::string_view where);
Result<std::int64_t> read_int64(const ordered_json& value, std::string_view where);
Result<std::uint64_t> read_uint64(const ordered_json& value, std::string_view where);
Result<std::uint32_t> read_uint32(const ordered_json& value, std::string_view where);
Result<std::uint16_t> read_uint16(const ordered_json& value, std::string_view where);

// The known members of one object. Errors are kInvalidData texts that start with `where`
// (for example "profiles[2].source") so that the reader's failure points at the member.
class Members {
 public:
  // Fails when `value` is not an object or when one of `known` occurs more than once.
  // Members outside `known` are ignored, however often they occur.
  static Result<Members> of(const ordered_json& value,
                            std::initializer_list<std::string_view> known, std::string where);

  // nullptr when the member is absent.
  const ordered_json* find(std::string_view name) const;
  // The member; "missing field" when it is absent.
  Result<const ordered_json*> member(std::string_view name) const;

  Result<std::string> string(std::string_view name) const;
  // Absent or null give nullopt.
  Result<std::optional<std::string>> optional_string(std::string_view name) const;
  Result<std::int64_t> int64(std::string_view name) const;
  Result<std::optional<std::int64_t>> optional_int64(std::string_view name) const;
  Result<std::uint64_t> uint64(std::string_view name) const;
  Result<std::uint32_t> uint32(std::string_view name) const;
  Result<std::uint16_t> uint16(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;

  // "missing field `name`" / "`name`: ..." errors with `where` in front.
  Error missing(std::string_view name) const;
  Error invalid(std::string_view name, std::string_view problem) const;
  const std::string& where() const { return m_where; }
  // "where.name", the `where` of a member's own errors.
  std::string path(std::string_view name) const;

 private:
  Members(std::vector<std::pair<std::string_view, const ordered_json*>> found, std::string where)
      : m_found(std::move(found)), m_where(std::move(where)) {}
  std::vector<std::pair<std::string_view, const ordered_json*>> m_found;
  std::string m_where;
};

// "string", "integer", "null", ...: the JSON type of a value, for error texts.
std::string_view json_type_name(const ordered_json& value);

}  // namespace base
