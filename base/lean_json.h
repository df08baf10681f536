// A compact JSON tree for large documents that are read once, changed in a few places and
// written again (proxy-core configurations of thousands of nodes). It reads and writes exactly
// what `base::parse_json` and `base::dump_compact` do, byte for byte, but a value is 16 bytes
// in one arena owned by its `LeanDoc`, texts without escapes point into the document's own
// copy of the input, and objects are sorted arrays (a repeated key keeps its last value).
// Values never outlive their document. A document is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace base {

class LeanDoc;
class LeanParser;
class LeanValue;
struct LeanMember;

json to_json(const LeanValue& value);

class LeanValue {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kFalse,
    kTrue,
    kInteger,
    kUnsigned,
    kFloat,
    kString,
    kArray,
    kObject
  };

  Kind kind() const { return m_kind; }
  bool is_object() const { return m_kind == Kind::kObject; }
  bool is_array() const { return m_kind == Kind::kArray; }
  bool is_string() const { return m_kind == Kind::kString; }
  // Elements of an array, members of an object, 0 for anything else.
  std::size_t size() const { return is_array() || is_object() ? m_size : 0; }
  bool empty() const { return size() == 0; }

  // The text of a string; nothing for another kind.
  std::optional<std::string_view> text() const;

  // The elements of an array (empty for anything else), in order.
  const LeanValue* begin() const;
  const LeanValue* end() const;
  LeanValue* begin();
  LeanValue* end();

  // The members of an object (empty for anything else), in byte order of their keys.
  std::span<const LeanMember> members() const;
  std::span<LeanMember> members();
  // The member `key` of an object, else nullptr.
  const LeanValue* find(std::string_view key) const;
  LeanValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  friend class LeanDoc;
  friend class LeanParser;
  friend json to_json(const LeanValue& value);

  Kind m_kind = Kind::kNull;
  // Bytes of a string, elements or members of a container.
  std::uint32_t m_size = 0;
  union {
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double floating;
    const char* chars;
    LeanValue* elements;
    LeanMember* members;
  } m_data{};
};

struct LeanMember {
  std::string_view key;
  LeanValue value;
};

class LeanDoc {
 public:
  // Reads `text` with the same rules and the same error texts as `base::parse_json`: exactly
  // one value, a NUL, nesting beyond `kMaxJsonDepth` and integers beyond 64 bits refused.
  static Result<LeanDoc> parse(std::string text);

  LeanDoc(LeanDoc&&) noexcept;
  LeanDoc& operator=(LeanDoc&&) noexcept;
  ~LeanDoc();

  LeanValue& root();
  const LeanValue& root() const;

  // Changes. `object` and `array` belong to this document; values come in as `base::json`
  // and are copied into it. Nothing happens when `object` is not an object (`array` not an
  // array).
  // Sets the member `key` (replacing any earlier value) and returns it.
  LeanValue* set(LeanValue& object, std::string_view key, const json& value);
  void erase(LeanValue& object, std::string_view key);
  void push_back(LeanValue& array, const json& value);
  void push_front(LeanValue& array, const json& value);
  // Makes `target` (a value of this document) a copy of `value`.
  void assign(LeanValue& target, const json& value);

  // The same text `base::dump_compact` writes for the same value, appended to `out`.
  Result<void> dump_compact(const LeanValue& value, std::string& out) const;
  Result<std::string> dump_compact() const;

  // Bytes taken from the heap for values and decoded texts (the input's copy excluded).
  std::size_t arena_bytes() const;

  struct Impl;

 private:
  explicit LeanDoc(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// A copy of `value` as an ordinary JSON value.
json to_json(const LeanValue& value);

}  // namespace base
