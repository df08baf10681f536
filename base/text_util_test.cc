#include "base/text_util.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base::text
