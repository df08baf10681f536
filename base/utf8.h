// UTF-8 checks for bytes that come from the disk (file names, stored texts). Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text: each invalid sequence (a maximal invalid prefix) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace base
