/*
 * The public functions walk the text with valid_sequence, which measures one sequence at the front
 * or, when it is invalid, tells how many bytes to step over. White-space tests decode only what
 * that check has accepted. Since the invalid length is at least 1, loops that skip bad bytes still
 * advance. Returned views point into the caller's bytes, which must outlive them.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of `bytes`, or 0 when it is invalid; `invalid`
// then receives the length of the maximal invalid prefix (at least 1).
std::size_t valid_sequence(std::string_view bytes, std::size_t& invalid) {
  // Reads the first byte unchecked, so callers must not pass an empty view.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  invalid = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range depends on the lead byte; this rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could start only overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const auto next = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return 0;
    // Bytes accepted so far join the invalid prefix: E9 85 followed by "x" fails at the third byte
    // with 2, so "x" is examined afresh.
    invalid = i + 1;
  }
  return length;
}

// The code point of a valid sequence of `length` bytes.
char32_t decode(std::string_view bytes, std::size_t length) {
  // Indexed by sequence length, this keeps the lead byte's payload bits. For E3 80 80 the mask 0F
  // leaves 3, and two shifts by six give U+3000.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(bytes[0]) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(bytes, invalid);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three, so the string may still reallocate.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(bytes, invalid);
    if (length == 0) {
      out.append(kReplacement);
      bytes.remove_prefix(invalid);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(text, invalid);
    if (length == 0 || !white_space(decode(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(text.substr(start), invalid);
    // The sequence must reach the very end. In C3 A9 80 the walk back stops at C3, whose length 2
    // leaves a stray byte, so trimming ends there.
    if (length == 0 || start + length != text.size() ||
        !white_space(decode(text.substr(start), length))) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

bool has_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(text, invalid);
    if (length == 0) {
      text.remove_prefix(invalid);
      continue;
    }
    if (white_space(decode(text, length))) return true;
    text.remove_prefix(length);
  }
  return false;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(text.substr(at), invalid);
    if (length != 0 && white_space(decode(text.substr(at), length))) {
      // Adjacent spaces leave both positions equal, so no empty word is stored.
      if (at > start) words.push_back(text.substr(start, at - start));
      at += length;
      start = at;
    } else {
      // Invalid bytes stay part of the current word.
      at += length == 0 ? invalid : length;
    }
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t taken = 0;
  for (std::size_t n = 0; n < count && taken < text.size(); ++n) {
    std::size_t invalid = 0;
    const std::size_t length = valid_sequence(text.substr(taken), invalid);
    // A whole sequence is taken at a time, so the cut never falls inside a valid code point.
    taken += length == 0 ? invalid : length;
  }
  return text.substr(0, taken);
}

}  // namespace base
