#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, ValidAndLossy) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"配置 😀", true, "配置 😀"},
      {"a\xff" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE9\x85", false, "\xEF\xBF\xBD"},  // cut-off sequence: one replacement
      {"\xE9\x85x", false, "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace base
