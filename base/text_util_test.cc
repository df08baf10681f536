#include "base/text_util.h"

#include <gtest/gtest.h>

#include <string_view>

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

}  // namespace
}  // namespace base::text
