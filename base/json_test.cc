#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "base/json_record.h"
#include "base/utf8.h"

namespace base {
namespace {

TEST(Json, ParseKeepsLastOfRepeatedKeyAndOrdersKeys) {
  auto value = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(*dump_compact(*value), R"({"a":2,"b":3})");
}

TEST(Json, ParseRejectsTrailingValueAndNamesPosition) {
  auto two = parse_json("{} {}");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ErrorKind::kInvalidData);
  auto broken = parse_json("{\n  \"a\": }");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("line 2"), std::string::npos) << broken.error().message;
  EXPECT_TRUE(parse_json("  [1]\n\t"));
  EXPECT_FALSE(parse_json(""));
}

// The reader's description quotes the bytes read before the error; stopping on the first
// byte of a character must still leave text that can be stored and shown.
TEST(Json, ReaderErrorInsideACharacterIsText) {
  const std::string text = "{\"a\": \u201cb\u201d}";
  auto value = parse_json(text);
  ASSERT_FALSE(value);
  EXPECT_TRUE(is_valid_utf8(value.error().message)) << value.error().message;
  auto record = parse_json_record(text);
  ASSERT_FALSE(record);
  EXPECT_TRUE(is_valid_utf8(record.error().message)) << record.error().message;
}

TEST(Json, PrettyHasTwoSpacesAndNoFinalNewline) {
  ordered_json value = {{"z", "中文"}, {"a", json::array()}};
  EXPECT_EQ(*dump_pretty(value), "{\n  \"z\": \"中文\",\n  \"a\": []\n}");
}

TEST(Json, DumpOfInvalidUtf8IsAnError) {
  json value = std::string("\xff");
  auto text = dump_compact(value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::kInvalidData);
}

// Every reader refuses, with line and column, what the parser would misread: a NUL (taken
// for the end of the text), nesting beyond the limit, an integer beyond 64 bits (rounded).
TEST(Json, EveryReaderRefusesWhatTheParserWouldMisread) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = "{\"a\":\n" + std::string(kMaxJsonDepth, '[');
  const std::vector<Case> cases = {
      {"NUL after the value", std::string("{\"a\":1}\0{", 9), "NUL byte at line 1, column 8"},
      {"NUL in a string", std::string("[\n\"a\0\"]", 7), "NUL byte at line 2, column 3"},
      {"deepest accepted", deepest, ""},
      {"one level deeper", too_deep, "nesting deeper than 512 levels at line 2, column 512"},
      {"brackets in strings do not count", "[\"" + std::string(2000, '[') + "\"]", ""},
      {"largest unsigned", "[18446744073709551615]", ""},
      {"smallest signed", "[-9223372036854775808]", ""},
      {"unsigned overflow", "{\"x\": 18446744073709551616}",
       "integer 18446744073709551616 outside the 64-bit range at line 1, column 7"},
      {"signed overflow", "[1,\n -9223372036854775809]",
       "integer -9223372036854775809 outside the 64-bit range at line 2, column 2"},
      {"long integer", "[123456789012345678901]",
       "integer 123456789012345678901 outside the 64-bit range at line 1, column 2"},
      {"a float may be long", "[123456789012345678901.5, 1e400000]", ""},
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_json_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.error) << c.name;
    const auto plain = parse_json(c.text);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().message, c.error) << c.name;
    ASSERT_FALSE(parse_ordered_json(c.text)) << c.name;
    const auto record = parse_json_record(c.text);
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error().message, c.error) << c.name;
  }
}

// Runs `work` on a thread with a stack of `bytes`, as small as a macOS worker thread's.
void on_small_stack(std::size_t bytes, std::function<void()> work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// What the limit is for: the deepest value a reader accepts can be copied, compared, converted,
// written and freed on a worker thread's 512 KiB stack. The sanitizers' red zones make every
// frame several times larger, so that build is given proportionally more.
TEST(Json, DeepestAcceptedValueFitsAWorkerStack) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kStack = 4 * 512 * 1024;
#else
  constexpr std::size_t kStack = 512 * 1024;
#endif
  std::string text;
  for (int i = 0; i < kMaxJsonDepth / 2; ++i) text += "{\"k\":[";
  text += "1";
  for (int i = 0; i < kMaxJsonDepth / 2; ++i) text += "]}";
  bool done = false;
  on_small_stack(kStack, [&] {
    json value = parse_json(text).value();
    // The copy is what is measured here, so it stays a copy.
    const json copy = value;  // NOLINT(performance-unnecessary-copy-initialization)
    const ordered_json record = parse_json_record(text).value();
    const json sorted = to_sorted(record).value();
    const ordered_json back = to_ordered(sorted);
    done = copy == value && sorted == value && back == record &&
           dump_compact(value).value() == text && dump_pretty(back).has_value();
  });
  EXPECT_TRUE(done);
}

TEST(Json, MemberAsReadsOnlyTheRightType) {
  const json object = json::parse(
      R"({"s": "text", "b": true, "i": -3, "u": 300, "big": 18446744073709551615, "f": 1.5,
          "n": null, "o": {}})");
  EXPECT_EQ(member_as<std::string>(object, "s"), "text");
  EXPECT_EQ(member_as<bool>(object, "b"), true);
  EXPECT_EQ(member_as<int>(object, "i"), -3);
  EXPECT_EQ(member_as<double>(object, "f"), 1.5);
  EXPECT_EQ(member_as<double>(object, "u"), 300.0);
  EXPECT_EQ(member_as<std::uint64_t>(object, "big"), UINT64_MAX);
  const std::vector<std::pair<std::string, std::optional<int>>> as_int = {
      {"s", std::nullopt}, {"b", std::nullopt},   {"f", std::nullopt},      {"n", std::nullopt},
      {"o", std::nullopt}, {"big", std::nullopt}, {"absent", std::nullopt}, {"u", 300},
  };
  for (const auto& [key, expected] : as_int)
    EXPECT_EQ(member_as<int>(object, key), expected) << key;
  EXPECT_EQ(member_as<std::uint8_t>(object, "u"), std::nullopt);
  EXPECT_EQ(member_as<unsigned>(object, "i"), std::nullopt);
  EXPECT_EQ(member_as<bool>(object, "s"), std::nullopt);
  EXPECT_EQ(member_as<std::string>(object, "b"), std::nullopt);
  for (const json& not_object : {json::array({1}), json("s"), json(nullptr), json(3)}) {
    EXPECT_EQ(member_as<std::string>(not_object, "s"), std::nullopt) << not_object.dump();
    EXPECT_EQ(find_member(not_object, "s"), nullptr) << not_object.dump();
  }
  EXPECT_EQ(find_member(object, "o"), &object["o"]);
  EXPECT_EQ(find_member(object, "absent"), nullptr);
}

}  // namespace
}  // namespace base
