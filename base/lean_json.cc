/*
 * Reads JSON into a compact tree, lets callers edit it in place and writes it back as compact
 * text. Nodes, arrays and unescaped copies of strings live in an arena owned by the document,
 * while strings without escapes point straight into the kept input. Parsing checks the text first,
 * then tries the fast reader, and falls back to the JSON library for an exact error or a value to
 * convert. Object members stay sorted by key with no repeats, which lookup and insertion depend
 * on. Edits that grow a container build a new array in the arena and leave the old one behind, so
 * memory is released only with the whole document.
 */
#include "base/lean_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace base {

namespace {

using Kind = LeanValue::Kind;

// Arena chunks above the allocator's mapping threshold come straight from the kernel, so only
// the pages actually used are ever touched.
constexpr std::size_t kChunkBytes = 256 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 when there is
// none: overlong forms, surrogates and code points beyond U+10FFFF are not well formed.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  // Reads the first byte unconditionally, so `left` must be at least 1. `tail` checks the bound
  // before each later byte, so a sequence cut off by the end of the text yields 0.
  const unsigned char lead = p[0];
  auto tail = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < left && p[i] >= low && p[i] <= high;
  };
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only encode code points below 0x80, which are overlong, so two-byte leads
  // start at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1, 0x80, 0xBF) ? 2 : 0;
  // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which fits in two
  // bytes.
  if (lead == 0xE0) return tail(1, 0xA0, 0xBF) && tail(2, 0x80, 0xBF) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    return tail(1, 0x80, 0xBF) && tail(2, 0x80, 0xBF) ? 3 : 0;
  }
  // After 0xED a second byte of 0xA0 or more would land in the surrogates, U+D800 to U+DFFF.
  if (lead == 0xED) return tail(1, 0x80, 0x9F) && tail(2, 0x80, 0xBF) ? 3 : 0;
  // After 0xF0 a second byte below 0x90 would encode something under U+10000, which fits in three
  // bytes.
  if (lead == 0xF0) {
    return tail(1, 0x90, 0xBF) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    return tail(1, 0x80, 0xBF) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
  }
  // 0xF4 0x8F 0xBF 0xBF is U+10FFFF, the last code point, so a larger second byte is refused.
  if (lead == 0xF4) {
    return tail(1, 0x80, 0x8F) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Performs no validation: `escape` has already joined surrogate pairs and refused lone halves. For
// U+20AC the three-byte branch gives 0xE2, 0x82, 0xAC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Appends `text` as a JSON string the way the JSON library writes it with UTF-8 kept: the
// two-letter escapes, \u00xx (lower-case) for other control characters, everything else as
// is. False when `text` is not well-formed UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
  // Output starts before the text is known to be valid, so after a false return `out` ends in a
  // partial string that the caller has to cut off.
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes that need nothing are copied at once.
    std::size_t run = i;
    while (run < text.size() && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' &&
           bytes[run] != '\\') {
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = bytes[i];
    // A multi-byte character is checked and copied whole, then the loop goes back to looking for
    // plain runs.
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(bytes + i, text.size() - i);
      if (length == 0) return false;
      out.append(text.data() + i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

// `append_escaped`, with the library's own error (naming the byte and its index) for a text
// that is not UTF-8.
Result<void> append_text(std::string& out, std::string_view text) {
  // Remembered so that the partial string can be removed before the library is asked, leaving
  // `out` as it was when an error is returned.
  const std::size_t before = out.size();
  if (append_escaped(out, text)) return {};
  out.resize(before);
  out.append(TRY(base::dump_compact(json(std::string(text)))));
  return {};
}

}  // namespace

// Owns the input and the arena. It sits on the heap behind `LeanDoc`, so moving a document changes
// no address that its values hold.
struct LeanDoc::Impl {
  // The input, kept for the texts that point into it.
  std::string text;
  LeanValue root;
  // Growing this vector moves the owning pointers, not the chunks themselves, so pointers already
  // handed out stay valid.
  std::vector<std::unique_ptr<std::byte[]>> chunks;
  std::byte* next = nullptr;
  std::size_t left = 0;
  // Bytes handed out after rounding. Arrays replaced by later edits still count, since nothing is
  // returned to the arena.
  std::size_t used = 0;

  // Rounds up to a multiple of 8, so 13 bytes take 16 and the next block stays aligned for
  // pointers and 64-bit numbers. A request that does not fit starts a new chunk and abandons the
  // rest of the current one. No destructor runs for what is placed here, so it must not own other
  // resources.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (bytes > left) {
      const std::size_t size = std::max(bytes, kChunkBytes);
      // Left uninitialised: a page is touched only once something is written to it.
      chunks.emplace_back(new std::byte[size]);
      next = chunks.back().get();
      left = size;
    }
    void* p = next;
    next += bytes;
    left -= bytes;
    used += bytes;
    return p;
  }

  // Empty text takes no arena space and still gets a non-null pointer, from a literal that
  // outlives every document.
  const char* copy_text(std::string_view text_to_copy) {
    if (text_to_copy.empty()) return "";
    auto* p = static_cast<char*>(allocate(text_to_copy.size()));
    std::memcpy(p, text_to_copy.data(), text_to_copy.size());
    return p;
  }

  // Copies into raw storage, so `T` has to be a plain value type. An empty range gives null, which
  // readers only meet together with a size of 0.
  template <typename T>
  T* copy_range(const T* first, std::size_t count) {
    if (count == 0) return nullptr;
    auto* p = static_cast<T*>(allocate(sizeof(T) * count));
    std::copy(first, first + count, p);
    return p;
  }

  LeanValue from_json(const json& value);
};

// Reads one document into the arena. Any failure only reports that reading stopped: the
// caller then reads the text again with the JSON library for its exact error.
class LeanParser {
 public:
  // `text` must be the buffer that the document keeps, because strings without escapes become
  // views into it.
  LeanParser(LeanDoc::Impl& doc, std::string_view text)
      : m_doc(doc), m_p(text.data()), m_end(text.data() + text.size()) {}

  // The root has to be followed by nothing but whitespace, so `{} {}` fails at the second brace.
  bool document(LeanValue& out) {
    // A byte order mark is skipped, as the JSON library does.
    if (m_p != m_end && static_cast<unsigned char>(*m_p) == 0xEF) {
      if (m_end - m_p < 3 || std::memcmp(m_p, "\xEF\xBB\xBF", 3) != 0) return false;
      m_p += 3;
    }
    if (!value(out, 0)) return false;
    skip_space();
    return m_p == m_end;
  }

 private:
  void skip_space() {
    while (m_p != m_end && is_space(*m_p)) ++m_p;
  }

  // `depth` counts the containers around this value. A container at the root is level 1, and
  // scalars never add a level, so exactly `kMaxJsonDepth` nested containers are accepted.
  bool value(LeanValue& out, int depth) {
    skip_space();
    if (m_p == m_end) return false;
    switch (*m_p) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        out.m_kind = Kind::kString;
        // The size fits, since `string` refuses anything longer than 32 bits can count.
        out.m_size = static_cast<std::uint32_t>(text.size());
        out.m_data.chars = text.data();
        return true;
      }
      case 't':
        return literal("true", Kind::kTrue, out);
      case 'f':
        return literal("false", Kind::kFalse, out);
      case 'n':
        return literal("null", Kind::kNull, out);
      default:
        return number(out);
    }
  }

  // Does not look at what follows the word. In `truex` the word matches, and the caller then fails
  // on the `x`, where it expects a separator or the end.
  bool literal(std::string_view word, Kind kind, LeanValue& out) {
    if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
        std::string_view(m_p, word.size()) != word) {
      return false;
    }
    m_p += word.size();
    out.m_kind = kind;
    return true;
  }

  // The token is walked by the JSON grammar before conversion, because `std::from_chars` alone
  // would accept forms such as `1.` that JSON forbids.
  bool number(LeanValue& out) {
    const char* start = m_p;
    auto digits = [&] {
      const char* first = m_p;
      while (m_p != m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
      return m_p != first;
    };
    if (m_p != m_end && *m_p == '-') ++m_p;
    if (m_p == m_end) return false;
    // A leading zero stands alone: in `01` the number ends after the 0 and the caller refuses the
    // 1.
    if (*m_p == '0') {
      ++m_p;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (m_p != m_end && *m_p == '.') {
      integral = false;
      ++m_p;
      if (!digits()) return false;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      integral = false;
      ++m_p;
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (!digits()) return false;
    }
    std::from_chars_result result{};
    // The spelling picks the kind, not the value: 7 is unsigned, -7 is a signed integer, and 7.0
    // and 7e0 are floats.
    if (!integral) {
      out.m_kind = Kind::kFloat;
      result = std::from_chars(start, m_p, out.m_data.floating);
    } else if (*start == '-') {
      out.m_kind = Kind::kInteger;
      result = std::from_chars(start, m_p, out.m_data.integer);
    } else {
      out.m_kind = Kind::kUnsigned;
      result = std::from_chars(start, m_p, out.m_data.unsigned_integer);
    }
    // Out of range (a float the library would round to infinity or zero) is left to it.
    return result.ec == std::errc() && result.ptr == m_p;
  }

  // Takes exactly four digits of either case, most significant first: `00e9` gives 0xE9. A failure
  // leaves the position part-way, which is harmless because the whole reading stops.
  bool hex4(std::uint32_t& out) {
    if (m_end - m_p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *m_p++;
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // A string at the opening quote. A text without escapes stays where it is in the input.
  bool string(std::string_view& out) {
    // Steps over the opening quote, so `start` marks the first byte of the content.
    ++m_p;
    const char* start = m_p;
    bool escaped = false;
    while (true) {
      if (m_p == m_end) return false;
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        // The first escape moves the plain text read so far into the scratch buffer, dropping what
        // an earlier string left there. From then on every character is appended: for `ab\ncd` it
        // holds `ab`, then a newline, then `cd`.
        if (!escaped) m_scratch.assign(start, m_p);
        escaped = true;
        ++m_p;
        if (!escape()) return false;
        continue;
      }
      std::size_t length = 1;
      if (c >= 0x80) {
        length = utf8_sequence(reinterpret_cast<const unsigned char*>(m_p),
                               static_cast<std::size_t>(m_end - m_p));
        if (length == 0) return false;
      }
      if (escaped) m_scratch.append(m_p, length);
      m_p += length;
    }
    const std::size_t size = escaped ? m_scratch.size() : static_cast<std::size_t>(m_p - start);
    if (size > std::numeric_limits<std::uint32_t>::max()) return false;
    // The scratch buffer is reused by the next escaped string, so its content needs its own copy
    // in the arena.
    out = escaped ? std::string_view(m_doc.copy_text(m_scratch), size)
                  : std::string_view(start, size);
    ++m_p;
    return true;
  }

  // Entered just after the backslash; appends the decoded character to the scratch buffer and
  // leaves the position after the escape.
  bool escape() {
    if (m_p == m_end) return false;
    const char c = *m_p++;
    switch (c) {
      case '"':
        m_scratch.push_back('"');
        return true;
      case '\\':
        m_scratch.push_back('\\');
        return true;
      case '/':
        m_scratch.push_back('/');
        return true;
      case 'b':
        m_scratch.push_back('\b');
        return true;
      case 'f':
        m_scratch.push_back('\f');
        return true;
      case 'n':
        m_scratch.push_back('\n');
        return true;
      case 'r':
        m_scratch.push_back('\r');
        return true;
      case 't':
        m_scratch.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    // A low surrogate is valid only as the second half of a pair.
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
      m_p += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(m_scratch, code);
    return true;
  }

  bool array(LeanValue& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++m_p;
    // Nested arrays share `m_values` as a stack, and each remembers where its own elements begin.
    // In `[1,[2,3]]` the inner array starts at 1, copies out two elements and cuts the stack back
    // to 1 before the outer one pushes it. An index is kept because nested pushes may reallocate
    // the vector.
    const std::size_t first = m_values.size();
    skip_space();
    if (m_p != m_end && *m_p == ']') {
      ++m_p;
    } else {
      while (true) {
        // A comma leads straight back to here, so `[1,]` fails when `value` meets the bracket.
        LeanValue element;
        if (!value(element, depth)) return false;
        m_values.push_back(element);
        skip_space();
        if (m_p == m_end) return false;
        if (*m_p == ',') {
          ++m_p;
          continue;
        }
        if (*m_p != ']') return false;
        ++m_p;
        break;
      }
    }
    const std::size_t count = m_values.size() - first;
    if (count > std::numeric_limits<std::uint32_t>::max()) return false;
    out.m_kind = Kind::kArray;
    out.m_size = static_cast<std::uint32_t>(count);
    out.m_data.elements = m_doc.copy_range(m_values.data() + first, count);
    // Removes this array's elements so that the enclosing array finds only its own on the stack.
    m_values.resize(first);
    return true;
  }

  bool object(LeanValue& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++m_p;
    // Works like the stack in `array`: members of enclosing objects lie below this index and must
    // not be touched.
    const std::size_t first = m_members.size();
    skip_space();
    if (m_p != m_end && *m_p == '}') {
      ++m_p;
    } else {
      while (true) {
        skip_space();
        if (m_p == m_end || *m_p != '"') return false;
        // Built outside `m_members`, since reading the value may push nested members and
        // reallocate that vector.
        LeanMember member;
        if (!string(member.key)) return false;
        skip_space();
        if (m_p == m_end || *m_p != ':') return false;
        ++m_p;
        if (!value(member.value, depth)) return false;
        m_members.push_back(member);
        skip_space();
        if (m_p == m_end) return false;
        if (*m_p == ',') {
          ++m_p;
          continue;
        }
        if (*m_p != '}') return false;
        ++m_p;
        break;
      }
    }
    // Keys in byte order; of a repeated key the last value stays.
    auto begin = m_members.begin() + static_cast<std::ptrdiff_t>(first);
    auto by_key = [](const LeanMember& a, const LeanMember& b) { return a.key < b.key; };
    // Input that is already sorted skips the sort. The sort must be stable: equal keys have to
    // keep their document order for the last value to win.
    if (!std::is_sorted(begin, m_members.end(), by_key)) {
      std::stable_sort(begin, m_members.end(), by_key);
    }
    auto kept = begin;
    for (auto it = begin; it != m_members.end(); ++it) {
      // Skips a member when the next one has the same key. `{"b":1,"a":2,"b":3}` sorts to a:2,
      // b:1, b:3 and keeps a:2, b:3.
      if (std::next(it) != m_members.end() && std::next(it)->key == it->key) continue;
      *kept++ = *it;
    }
    m_members.erase(kept, m_members.end());
    const std::size_t count = m_members.size() - first;
    if (count > std::numeric_limits<std::uint32_t>::max()) return false;
    out.m_kind = Kind::kObject;
    out.m_size = static_cast<std::uint32_t>(count);
    out.m_data.members = m_doc.copy_range(m_members.data() + first, count);
    m_members.resize(first);
    return true;
  }

  LeanDoc::Impl& m_doc;
  const char* m_p;
  const char* m_end;
  // Elements and members of the containers being read, copied into the arena at their end.
  std::vector<LeanValue> m_values;
  std::vector<LeanMember> m_members;
  std::string m_scratch;
};

// Copies every string and container into the arena, so the result does not depend on `value`
// afterwards. Children are converted into a temporary vector first, because their own allocations
// would otherwise fall between the elements of one array.
LeanValue LeanDoc::Impl::from_json(const json& value) {
  LeanValue out;
  switch (value.type()) {
    case json::value_t::boolean:
      out.m_kind = value.get<bool>() ? Kind::kTrue : Kind::kFalse;
      break;
    case json::value_t::number_integer:
      out.m_kind = Kind::kInteger;
      out.m_data.integer = value.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      out.m_kind = Kind::kUnsigned;
      out.m_data.unsigned_integer = value.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      out.m_kind = Kind::kFloat;
      out.m_data.floating = value.get<double>();
      break;
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      out.m_kind = Kind::kString;
      out.m_size = static_cast<std::uint32_t>(text.size());
      out.m_data.chars = copy_text(text);
      break;
    }
    case json::value_t::array: {
      std::vector<LeanValue> elements;
      elements.reserve(value.size());
      for (const json& element : value) elements.push_back(from_json(element));
      out.m_kind = Kind::kArray;
      out.m_size = static_cast<std::uint32_t>(elements.size());
      out.m_data.elements = copy_range(elements.data(), elements.size());
      break;
    }
    case json::value_t::object: {
      // The library's objects iterate in key order already.
      std::vector<LeanMember> members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        members.push_back(
            LeanMember{std::string_view(copy_text(key), key.size()), from_json(member)});
      }
      out.m_kind = Kind::kObject;
      out.m_size = static_cast<std::uint32_t>(members.size());
      out.m_data.members = copy_range(members.data(), members.size());
      break;
    }
    default:
      break;  // null; binary values never occur in documents that were read
  }
  return out;
}

// The view refers to the input or the arena, so it must not outlive the document. An empty string
// gives an empty view, not nullopt.
std::optional<std::string_view> LeanValue::text() const {
  if (!is_string()) return std::nullopt;
  return std::string_view(m_data.chars, m_size);
}

// Anything but an array yields two null pointers, so a range loop over it runs zero times; an
// object's members are reached through `members` instead.
const LeanValue* LeanValue::begin() const { return is_array() ? m_data.elements : nullptr; }
const LeanValue* LeanValue::end() const { return is_array() ? m_data.elements + m_size : nullptr; }
LeanValue* LeanValue::begin() { return is_array() ? m_data.elements : nullptr; }
LeanValue* LeanValue::end() { return is_array() ? m_data.elements + m_size : nullptr; }

std::span<const LeanMember> LeanValue::members() const {
  if (!is_object() || m_size == 0) return {};
  return {m_data.members, m_size};
}
std::span<LeanMember> LeanValue::members() {
  if (!is_object() || m_size == 0) return {};
  return {m_data.members, m_size};
}

// The binary search is correct only while members are sorted by key. A value that is not an object
// has an empty span and gives null.
const LeanValue* LeanValue::find(std::string_view key) const {
  std::span<const LeanMember> all = members();
  auto it =
      std::lower_bound(all.begin(), all.end(), key,
                       [](const LeanMember& member, std::string_view k) { return member.key < k; });
  return it != all.end() && it->key == key ? &it->value : nullptr;
}
LeanValue* LeanValue::find(std::string_view key) {
  // Dropping const is allowed here because this overload is called on a value that is not const.
  return const_cast<LeanValue*>(std::as_const(*this).find(key));
}

LeanDoc::LeanDoc(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Moving hands over the pointer to `Impl`, so references to values stay valid. The document moved
// from has none left and must be assigned to before it is used again.
LeanDoc::LeanDoc(LeanDoc&&) noexcept = default;
LeanDoc& LeanDoc::operator=(LeanDoc&&) noexcept = default;
LeanDoc::~LeanDoc() = default;

Result<LeanDoc> LeanDoc::parse(std::string text) {
  // Runs before either reader, so text it refuses never reaches them and its error is returned as
  // is.
  TRY_VOID(check_json_text(text));
  auto impl = std::make_unique<Impl>();
  // The text has to be in its final place before reading starts, because values will point into
  // it.
  impl->text = std::move(text);
  if (impl->text.size() <= std::numeric_limits<std::uint32_t>::max() &&
      LeanParser(*impl, impl->text).document(impl->root)) {
    return LeanDoc(std::move(impl));
  }
  // The library gives the exact error; should it accept what the reader above did not, its
  // value is taken over instead.
  json value = TRY(parse_json(impl->text));
  // A new `Impl` drops whatever the failed attempt left in the arena. Its `text` stays empty,
  // since `from_json` copies all strings.
  auto fresh = std::make_unique<Impl>();
  fresh->root = fresh->from_json(value);
  return LeanDoc(std::move(fresh));
}

LeanValue& LeanDoc::root() { return m_impl->root; }
const LeanValue& LeanDoc::root() const { return m_impl->root; }

// Returns the stored value, or null when `object` is not an object. `object` must belong to this
// document, whose arena holds the new data. Adding a key moves the members to a new array, so
// pointers obtained earlier still refer to the old copies.
LeanValue* LeanDoc::set(LeanValue& object, std::string_view key, const json& value) {
  if (!object.is_object()) return nullptr;
  // A known key is overwritten in its slot, so the member array and pointers to its values stay
  // put.
  if (LeanValue* existing = object.find(key)) {
    *existing = m_impl->from_json(value);
    return existing;
  }
  std::span<LeanMember> old = object.members();
  auto at =
      std::lower_bound(old.begin(), old.end(), key,
                       [](const LeanMember& member, std::string_view k) { return member.key < k; });
  // The insertion point keeps the keys sorted: adding b to a, c gives index 1, with a copied
  // before it and c after it.
  const auto index = static_cast<std::size_t>(at - old.begin());
  auto* members = static_cast<LeanMember*>(m_impl->allocate(sizeof(LeanMember) * (old.size() + 1)));
  std::copy(old.begin(), at, members);
  members[index] =
      LeanMember{std::string_view(m_impl->copy_text(key), key.size()), m_impl->from_json(value)};
  std::copy(at, old.end(), members + index + 1);
  object.m_data.members = members;
  ++object.m_size;
  return &members[index].value;
}

// Closes the gap in place without allocating. Pointers to later members then show their
// successors, and the slot past the new end is no longer read. A missing key or a value that is
// not an object changes nothing.
void LeanDoc::erase(LeanValue& object, std::string_view key) {
  std::span<LeanMember> all = object.members();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].key == key) {
      std::copy(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(),
                all.begin() + static_cast<std::ptrdiff_t>(i));
      --object.m_size;
      return;
    }
  }
}

// Copies the whole array for each append, and the old copies stay in the arena: three appends to
// an empty array take room for 1 + 2 + 3 elements. For many elements, build the array first and
// use `assign`.
void LeanDoc::push_back(LeanValue& array, const json& value) {
  if (!array.is_array()) return;
  auto* elements =
      static_cast<LeanValue*>(m_impl->allocate(sizeof(LeanValue) * (array.m_size + 1)));
  std::copy(array.begin(), array.end(), elements);
  elements[array.m_size] = m_impl->from_json(value);
  array.m_data.elements = elements;
  ++array.m_size;
}

void LeanDoc::push_front(LeanValue& array, const json& value) {
  if (!array.is_array()) return;
  auto* elements =
      static_cast<LeanValue*>(m_impl->allocate(sizeof(LeanValue) * (array.m_size + 1)));
  elements[0] = m_impl->from_json(value);
  // The old elements move up by one, leaving slot 0 to the new value; pointers to them still refer
  // to the old array.
  std::copy(array.begin(), array.end(), elements + 1);
  array.m_data.elements = elements;
  ++array.m_size;
}

// Replaces the value where it stands, so pointers to `target` stay valid while its former content
// remains in the arena unused.
void LeanDoc::assign(LeanValue& target, const json& value) { target = m_impl->from_json(value); }

// Appends to `out` and recurses into containers. On an error, the text written before the failing
// string stays in `out`, so the caller should discard it.
Result<void> LeanDoc::dump_compact(const LeanValue& value, std::string& out) const {
  switch (value.kind()) {
    case Kind::kNull:
      out.append("null");
      break;
    case Kind::kFalse:
      out.append("false");
      break;
    case Kind::kTrue:
      out.append("true");
      break;
    case Kind::kInteger:
    case Kind::kUnsigned: {
      // The longest numbers, such as -9223372036854775808, take 20 characters, so the conversion
      // always fits. It writes no terminator, hence the append up to `result.ptr`.
      char digits[24];
      auto result =
          value.kind() == Kind::kInteger
              ? std::to_chars(digits, digits + sizeof digits, value.m_data.integer)
              : std::to_chars(digits, digits + sizeof digits, value.m_data.unsigned_integer);
      out.append(digits, result.ptr);
      break;
    }
    case Kind::kFloat:
      // Rare in configurations; the library's own shortest form keeps the output identical.
      out.append(json(value.m_data.floating).dump());
      break;
    case Kind::kString: {
      const std::string_view text(value.m_data.chars, value.m_size);
      TRY_VOID(append_text(out, text));
      break;
    }
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const LeanValue& element : value) {
        if (!first) out.push_back(',');
        first = false;
        TRY_VOID(dump_compact(element, out));
      }
      out.push_back(']');
      break;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      // Members come out in key order, whatever their order in the input.
      for (const LeanMember& member : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        TRY_VOID(append_text(out, member.key));
        out.push_back(':');
        TRY_VOID(dump_compact(member.value, out));
      }
      out.push_back('}');
      break;
    }
  }
  return {};
}

// The extra 4096 bytes leave room for edits. After a fallback to the library the kept text is
// empty, so the buffer then grows as needed.
Result<std::string> LeanDoc::dump_compact() const {
  std::string out;
  // Written once into a buffer of about the input's size: no copy as it grows.
  out.reserve(m_impl->text.size() + 4096);
  TRY_VOID(dump_compact(m_impl->root, out));
  return out;
}

// Leaves out the kept input and the unused parts of chunks.
std::size_t LeanDoc::arena_bytes() const { return m_impl->used; }

// Builds an independent copy that may outlive the document.
json to_json(const LeanValue& value) {
  switch (value.kind()) {
    case LeanValue::Kind::kNull:
      return nullptr;
    case LeanValue::Kind::kFalse:
      return false;
    case LeanValue::Kind::kTrue:
      return true;
    default:
      break;
  }
  if (value.is_string()) return std::string(*value.text());
  if (value.is_array()) {
    json out = json::array();
    for (const LeanValue& element : value) out.push_back(to_json(element));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const LeanMember& member : value.members()) {
      out[std::string(member.key)] = to_json(member.value);
    }
    return out;
  }
  // Only numbers are left here. Signed, unsigned and float are returned separately so that each
  // keeps its type in the library's value.
  switch (value.kind()) {
    case LeanValue::Kind::kInteger:
      return value.m_data.integer;
    case LeanValue::Kind::kUnsigned:
      return value.m_data.unsigned_integer;
    default:
      return value.m_data.floating;
  }
}

}  // namespace base
