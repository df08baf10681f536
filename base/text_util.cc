/*
 * Trims, parses and splits text, mostly without copying: trim, lines_of and words_of return views
 * into the caller's bytes, which must outlive them. The number parsers share one template and
 * differ only in range. LineBuffer owns its bytes and returns strings, so its lines survive later
 * appends.
 */
#include "base/text_util.h"

#include <charconv>
#include <utility>

namespace base::text {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches overflow, such as 65536 for 16 bits; the end check rejects trailing
  // bytes, as in "1 ".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return parse_unsigned<std::uint16_t>(text);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this, npos + 1 would wrap to 0, remove nothing and repeat the last line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    // After trailing white space both indexes stand at the end, so no empty word is added.
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t end = m_pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = m_pending.substr(0, end);
  m_pending.erase(0, end + 1);
  return line;
}

// The exchange leaves the buffer empty, so a second call returns an empty string.
std::string LineBuffer::take_rest() { return std::exchange(m_pending, std::string()); }

}  // namespace base::text
