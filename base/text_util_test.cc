#include "base/text_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {
namespace {

using namespace std::string_view_literals;

// One trim serves tool output, header fields and stored hashes: all six ASCII white-space
// bytes go at either end, nothing else does.
TEST(TextUtil, TrimRemovesAsciiWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"\r\n value \t\r\n", "value"},
      {"\fa b\v", "a b"},
      {"inner  space", "inner  space"},
      {"\0x\0"sv, "\0x\0"sv},
      {"\u3000wide\u00a0", "\u3000wide\u00a0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << "\"" << c.in << "\"";
}

// Tool output and key files come with either line ending.
TEST(TextUtil, LinesOfDropsLineEndsAndNoFinalEmptyLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(lines_of(""), Lines{});
  EXPECT_EQ(lines_of("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(lines_of("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(lines_of("\r\n"), Lines{""});
}

// A pipe or socket delivers lines in pieces of any size.
TEST(TextUtil, LineBufferHandsOutWholeLinesAsTheyArrive) {
  LineBuffer buffer;
  buffer.append("one\ntw");
  EXPECT_EQ(buffer.next_line(), "one");
  EXPECT_EQ(buffer.next_line(), std::nullopt) << "half a line waits";
  buffer.append("o\r\n\nthr");
  EXPECT_EQ(buffer.next_line(), "two\r");
  EXPECT_EQ(buffer.next_line(), "");
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  EXPECT_EQ(buffer.take_rest(), "thr");
  EXPECT_EQ(buffer.take_rest(), "");
}

// Process tables and route listings are read as words and numbers.
TEST(TextUtil, WordsAndUnsignedNumbers) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(words_of(""), Words{});
  EXPECT_EQ(words_of("  12\t 34 \r"), (Words{"12", "34"}));
  EXPECT_EQ(words_of("a\u00a0b"), Words{"a\u00a0b"});

  EXPECT_EQ(parse_u32("0"), 0u);
  EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "0x1", "++1"}) {
    EXPECT_EQ(parse_u32(bad), std::nullopt) << "\"" << bad << "\"";
  }
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
}

}  // namespace
}  // namespace base::text
