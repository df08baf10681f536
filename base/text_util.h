// Small ASCII text helpers shared by all programs: tool output, header fields and stored
// hashes are trimmed before they are parsed or shown. Pure functions; any thread. A
// `LineBuffer` is one reader's, used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// Removes ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab)
// at both ends; other bytes, NUL and non-ASCII spaces included, are kept.
std::string_view trim(std::string_view text);

// A decimal unsigned 16-bit number with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view text);
// The same for an unsigned 32-bit number (a process id, a parent process id).
std::optional<std::uint32_t> parse_u32(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// The lines of a text, each without its line feed and a carriage return before it; a final
// line feed starts no empty line.
std::vector<std::string_view> lines_of(std::string_view text);

// The words of a line: the runs of bytes between ASCII white space.
std::vector<std::string_view> words_of(std::string_view text);

// The bytes of a stream as they arrive, handed out a whole line at a time.
class LineBuffer {
 public:
  void append(std::string_view bytes) { m_pending.append(bytes); }
  // The next whole line without its line feed (a carriage return stays); nothing until one
  // has arrived whole.
  std::optional<std::string> next_line();
  // What came after the last line feed, taken out: the unfinished line at the stream's end.
  std::string take_rest();

 private:
  std::string m_pending;
};

}  // namespace base::text
