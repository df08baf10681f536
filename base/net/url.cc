/*
 * Parses an absolute URL into its parts and writes it back as text, after the WHATWG URL
 * standard's state machine but without a base URL. `parse` cleans the text, then makes one pass in
 * which a state either consumes a byte or steps the pointer back so that the next state sees it
 * again. Host text goes to parse_host, which chooses between IPv6, an opaque host and a domain; a
 * domain that ends in a number is parsed as IPv4. Parts are stored already encoded, so pathname
 * and href only join them. The sole shared state is the ICU object behind uts46.
 */
#include "base/net/url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/utf8.h"

namespace zorv_cli_lib::url {

namespace {

// The parser works on UTF-8 bytes. Every delimiter the state machine looks at is ASCII and
// every non-ASCII code point is percent-encoded byte by byte (or handed whole to the host
// parser), so byte positions stand in for the standard's code-point positions.
constexpr int kEof = -1;

base::Error failure(std::string why) { return base::Error::invalid_input(std::move(why)); }

// These take an int so that kEof can be passed: -1 falls in no class. They test ASCII only and
// ignore the locale.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
// `c` must already satisfy is_hex. 'B' is lowered to 'b' and gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// The standard's percent-encode sets, as predicates over one byte.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// The sets nest: userinfo contains path, which contains query. '%' is in none of them, so an
// escape already in the text, such as "%41", passes through and is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  // Covers controls, DEL and every byte of a multi-byte character, which all sets encode.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// A space becomes "%20", and the two bytes of "é" become "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands, so "%4" and "%zz" come out
    // unchanged. Decoding is a single pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Special schemes get other rules throughout `parse`: a backslash counts as a slash, the host is
// read as a domain, and the path always has at least one segment.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host check in refusing '%': a domain has been decoded by now, so one that is
// left is a literal character, while an opaque host keeps its escapes.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// "C:" matches in either mode, "C|" only while `normalized_only` is false. Stored paths have had
// the bar replaced, so they are tested with true.
bool windows_drive_letter(std::string_view text, bool normalized_only) {
  return text.size() == 2 && is_alpha(text[0]) &&
         (text[1] == ':' || (!normalized_only && text[1] == '|'));
}

// ---- IPv4 ----

// nullopt: not a number of this form (failure).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // Prefixes work as in C: "0x7f" is 127 and "010" is 8. A lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here, since the octal branch needs a second character; it counts as
  // zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if ((radix == 10 && is_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Saturate: anything this large fails the range checks anyway.
    value = value > (1ULL << 40) ? value : value * radix + digit;
  }
  return value;
}

// Always returns at least one part, so callers may use back() on the result. Neighbouring dots
// give empty parts, and the views point into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." still
// counts.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // "09" is no valid octal number, yet it must count here: the host is then refused by parse_ipv4
  // instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Fewer than four parts are allowed, the last one filling the remaining bytes: "127.1" gives the
// numbers 127 and 1, and 1 + (127 << 24) prints as 127.0.0.1.
base::Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return base::fail(failure("an IPv4 host with more than four parts"));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    // An empty part, as in "1..2", is no number and fails here.
    auto number = ipv4_number(part);
    if (!number) return base::fail(failure("an IPv4 host with a part that is not a number"));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return base::fail(failure("an IPv4 host part above 255"));
  }
  // With n parts the last covers 5 - n bytes: the limit is 2^32 for a single part and 256 for
  // four.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return base::fail(failure("an IPv4 host out of range"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

base::Result<std::string> parse_ipv6(std::string_view input) {
  // Pieces start at zero, `piece_index` is the next one to fill, and `compress` is the index just
  // after the "::", or -1 while none has been seen.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  auto bad = [] { return base::fail(failure("an invalid IPv6 host")); };
  // A leading colon is valid only as half of "::". That pair stands for at least one zero piece,
  // so piece 0 is left as zero and filling goes on at 1.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return bad();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return bad();
    // The separator after the previous piece is already consumed, so a colon here completes a
    // "::". A second one would be ambiguous and is refused.
    if (at(pointer) == ':') {
      if (compress != -1) return bad();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    // Stops after four digits; a fifth remains under the pointer and is refused below as neither a
    // separator nor the end.
    while (length < 4 && is_hex(at(pointer))) {
      value = value * 16 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return bad();
      // The digits just read were the first part of an embedded IPv4 address, so the pointer goes
      // back to read them again as decimal.
      pointer -= length;
      // The four bytes need two pieces, so index 6 is the last place to start.
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(pointer))) return bad();
        while (is_digit(at(pointer))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A part that starts with 0 may have no further digit, so "01" is refused.
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++pointer;
        }
        // Two parts share a piece, the earlier in the high byte: 192 and 168 make 0xC0A8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      // The inner loop ended at kEof, so an embedded IPv4 address can only be the tail.
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", promises a piece that is not there. In "1::"
      // another colon follows and the outer loop handles it.
      if (at(pointer) == kEof) return bad();
    } else if (at(pointer) != kEof) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end. For "1::2", piece 0 is 1, piece 2 is 2 and
    // `compress` is 2, so one swap takes piece 2 to piece 7 and leaves zeros between.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1;
  // Starting at 1 rules out a single zero piece, and the strict comparison below keeps the first
  // of two equal runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece one colon is already written, so one more completes the "::"; at
      // the very start both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = address[i];
    // Runs at least once so that a zero piece prints as "0"; leading zeros never appear.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// ---- domains ----

// The host parser's domain-to-ASCII: UTS #46 processing with the standard's parameters
// (non-transitional, CheckBidi, CheckJoiners, no STD3 rules, CheckHyphens and
// VerifyDnsLength off). ICU reports the hyphen and length checks as errors of their own,
// so those are ignored rather than switched off.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's UTS #46 object is immutable and safe to share between threads. It is opened once and
// kept for the life of the process, so that no thread can still be converting while it closes.
const UIDNA* uts46() {
  // A function-local static is initialised once even if threads race here. A failed opening is
  // remembered as null and not tried again.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// Several bits can be set at once; the first match in this order gives the text.
std::string_view idna_error_text(std::uint32_t errors) {
  if (errors & UIDNA_ERROR_BIDI) return "a label breaks the bidirectional text rule";
  if (errors & UIDNA_ERROR_CONTEXTJ) return "a joiner outside the context that allows it";
  if (errors & UIDNA_ERROR_DISALLOWED) return "a character not allowed in host names";
  if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "a label starts with a combining mark";
  if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) {
    return "an invalid xn-- label";
  }
  return "a label that is not a valid name";
}

base::Result<std::string> unicode_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) {
    return base::fail(failure("the host cannot be converted to ASCII: ICU has no IDNA data"));
  }
  // ICU takes lengths as int32, and this bound leaves ample room for the 64 bytes added to the
  // buffer.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return base::fail(failure("a host too long to convert"));
  }
  // Punycode can make a label longer than its UTF-8 form; one retry with the size ICU asks
  // for covers every case.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt has a buffer of that
      // size.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) {
      return base::fail(
          failure(std::string("the host cannot be converted to ASCII: ") + u_errorName(status)));
    }
    // Problems with the name itself arrive in `info.errors` while `status` still reads success, so
    // both must be checked.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) {
      return base::fail(failure(std::string("the host cannot be converted to ASCII: ") +
                                std::string(idna_error_text(info.errors))));
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return base::fail(failure("the host cannot be converted to ASCII"));
}

base::Result<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII name with no label that claims to be Punycode comes out of UTS #46 with only
  // its letters lowered; the common case skips ICU.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool alabel = false;
  for (std::string_view label : split_dots(domain)) {
    // A label that already claims to be Punycode, in either letter case, must go through ICU to be
    // validated.
    if (lowered(label.substr(0, 4)) == "xn--") alabel = true;
  }
  std::string result = (ascii && !alabel) ? lowered(domain) : TRY(unicode_to_ascii(domain));
  // Tested after the conversion because mapping can remove everything: a host of one soft hyphen
  // (U+00AD) becomes empty.
  if (result.empty()) return base::fail(failure("an empty host"));
  // Checked on the result, not the input: normalisation can compose an ASCII character with
  // a following combining mark into a letter that is allowed ("<" and U+0338 make U+226E).
  for (unsigned char c : result) {
    if (forbidden_domain_code_point(c)) {
      return base::fail(failure("a host with a forbidden character"));
    }
  }
  return result;
}

// `not_special` selects the opaque form, where the host is neither decoded, lowered nor read as
// IPv4, only checked and encoded.
base::Result<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return base::fail(failure("an unclosed IPv6 host"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (unsigned char c : input) {
      if (forbidden_host_code_point(c)) {
        return base::fail(failure("a host with a forbidden character"));
      }
    }
    return encoded(input, EncodeSet::kC0Control);
  }
  // Decoding comes first, so every later check sees the real characters: "ex%61mple.com" is
  // treated as "example.com".
  std::string domain = percent_decode(input);
  if (!base::is_valid_utf8(domain)) return base::fail(failure("a host that is not UTF-8"));
  std::string ascii = TRY(domain_to_ascii(domain));
  // Asked of the converted name, so digits in full-width form, which UTS #46 maps to ASCII, are
  // recognised too.
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Path segments keep their escapes, so the encoded spellings of a dot have to be recognised here
// and in double_dot.
bool single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

bool double_dot(std::string_view segment) {
  std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Names what the next byte is taken for. Schemes part ways after the colon into special, file,
// path-or-authority and opaque routes, and all but the opaque one can meet again in kPath.
enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

base::Result<Url> parse(std::string_view raw) {
  if (!base::is_valid_utf8(raw)) return base::fail(failure("the text is not UTF-8"));
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  State state = State::kSchemeStart;
  // Holds the part being read. A state that finishes a part clears it, except where kFileHost
  // hands a drive letter on to kPath.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  auto remaining = [&](std::size_t pointer) -> std::string_view {
    return pointer + 1 <= input.size() ? std::string_view(input).substr(pointer + 1)
                                       : std::string_view();
  };
  auto shorten_path = [&] {
    if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) {
      return;
    }
    if (!url.path.empty()) url.path.pop_back();
  };

  // `pointer` may step back below zero ("decrease pointer by 1" before the first
  // character), so it is signed.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < 0 ? 0 : at(static_cast<std::size_t>(pointer));
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          return base::fail(failure("the text does not start with a scheme"));
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has unspecified contents, so it is emptied explicitly before
          // reuse.
          buffer.clear();
          special = special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (!remaining(pointer).empty() && remaining(pointer).front() == '/') {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          return base::fail(failure("the text does not start with a scheme"));
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && !remaining(pointer).empty() && remaining(pointer).front() == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Any further slashes and backslashes are skipped before the authority begins.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials: "a@b@h" has the user name
          // "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first colon separates name from password; later ones are encoded into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) {
            return base::fail(failure("credentials without a host"));
          }
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return base::fail(failure("a port without a host"));
          url.host = TRY(parse_host(buffer, !special));
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          if (special && buffer.empty()) return base::fail(failure("no host"));
          url.host = TRY(parse_host(buffer, !special));
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint64_t>(d - '0');
              // Tested at each digit, so a long run of digits cannot overflow the sum.
              if (port > 65535) return base::fail(failure("a port above 65535"));
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return base::fail(failure("a port that is not a number"));
        }
        break;

      case State::kFile:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (windows_drive_letter(buffer, false)) {
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            std::string host = TRY(parse_host(buffer, false));
            // For files "localhost" means the same as no host, so both forms store an empty one.
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A dot segment at the very end leaves an empty segment to keep the trailing slash:
          // "/a/b/.." gives "/a/". Before a slash nothing is added, so "/a/./b" gives "/a/b".
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) {
              // Only the first segment of a file path is rewritten, from "C|" to "C:".
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // Only controls and non-ASCII bytes are encoded here; spaces and quotes inside an opaque
          // path remain.
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          *url.query += encoded(buffer, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        break;
    }
    // Tests the pointer after the state has acted. A state that stepped back at the end of the
    // text is no longer on kEof, so the loop runs once more and lets the next state finish its
    // part.
    if (pointer >= 0 && at(static_cast<std::size_t>(pointer)) == kEof) break;
  }
  return url;
}

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // Each segment brings its own slash: no segments give an empty string, and "a" followed by an
  // empty one gives "/a/".
  for (const std::string& segment : path) {
    out += "/";
    out += segment;
  }
  return out;
}

std::string Url::host_with_port() const {
  std::string out = host.value_or("");
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_with_port();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would begin with "//" and be read back
    // as an authority. For the segments "" and "x" this writes "a:/.//x", and parsing drops the
    // dot again.
    out += "/.";
  }
  out += pathname();
  // A query that is present but empty still writes its "?", so "a?" and "a" stay distinct; the
  // fragment works alike.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

void Url::set_username(std::string_view name) {
  // Without a non-empty host, or for a file URL, there is no place for credentials, and the call
  // changes nothing.
  if (!host || host->empty() || scheme == "file") return;
  username = encoded(name, EncodeSet::kUserinfo);
}

}  // namespace zorv_cli_lib::url
