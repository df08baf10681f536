// UTF-8 checks for bytes that come from the disk (file names, stored texts). Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text: each invalid sequence (a maximal invalid prefix) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode White_Space code points (tab, line breaks, no-break and ideographic
// spaces, ...) from both ends; an invalid sequence stops the trimming.
std::string_view trim_unicode_space(std::string_view text);
// True when the text holds a Unicode White_Space code point anywhere.
bool has_unicode_space(std::string_view text);
// The runs of the text between Unicode White_Space code points, empty runs left out.
std::vector<std::string_view> split_unicode_space(std::string_view text);
// The first `count` code points of the text (all of it when shorter); an invalid sequence
// counts as one.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace base
