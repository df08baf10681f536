/*
 * Small text helpers that work byte by byte and independently of the locale: repairing UTF-8,
 * trimming, parsing a 16-bit number and lowering ASCII letters.
 */
#include "app/proxy/text_util.h"

#include <charconv>

namespace zorv_cli_lib::proxy::text {

namespace {

// U+FFFD, the Unicode replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // `lo` and `hi` narrow the second byte only; later bytes use the full range 0x80 to 0xBF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 a lower second byte would be overlong; after 0xED a higher one would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // Keeps the result at or below U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = valid_sequence(bytes, i);
    if (len == 0) {
      out.append(kReplacement);
      // Moves on by one byte only, so a cut-off "\xE2\x82" gives two replacement characters and a
      // valid character right after a bad byte is kept.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // `std::from_chars` does not accept a plus sign, so one is removed here; the digit test then
  // refuses "++1" and "-1".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "65536" fails as out of range, and "80x" because parsing stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters fall outside A to Z and stay unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorv_cli_lib::proxy::text
