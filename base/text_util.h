// Small text helpers shared by the system-proxy modules and the proxy guard: tool output is
// decoded leniently and trimmed before it is parsed or shown. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_cli_lib::proxy::text {

// Removes ASCII white space at both ends.
std::string_view trim(std::string_view text);

// A decimal unsigned 16-bit number with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace zorv_cli_lib::proxy::text
