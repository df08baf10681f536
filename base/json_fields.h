// Strict readers for the records that the application and the proxy guard share on disk:
// every required member must be there with exactly its type, and the error texts say which
// member did not fit and what was expected. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib::proxy::json_fields {

template <typename T>
using FieldResult = base::Result<T, std::string>;

// "string \"x\"", "integer `5`", "map", ... as used in "invalid type" texts.
std::string describe(const base::json& value);
// "invalid type: <describe>, expected <what>".
std::string invalid_type(const base::json& value, std::string_view expected);

// The member `key` of an object; "missing field `key`" when absent.
FieldResult<const base::json*> member(const base::json& object, std::string_view key);

FieldResult<bool> as_bool(const base::json& value);
FieldResult<std::string> as_string(const base::json& value);
FieldResult<std::uint16_t> as_u16(const base::json& value);
FieldResult<std::uint32_t> as_u32(const base::json& value);
FieldResult<std::int64_t> as_i64(const base::json& value);

// Parses one JSON document and fails on a key repeated inside one object, which the
// plain parser would silently resolve to its last value.
FieldResult<base::json> parse_strict(std::string_view text);

// The same value with object members kept in the key order they have in `value`.
base::ordered_json to_ordered(const base::json& value);

}  // namespace zorv_cli_lib::proxy::json_fields
