/*
 * Checks validation, replacement, trimming, prefixes and splitting against literal byte strings.
 * Characters are mostly spelled as hex escapes, so the cases can also hold malformed sequences and
 * spaces that look alike on screen.
 */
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
  // Replacement counts follow the maximal invalid prefix: ED A0 80 fails at its second byte, so
  // each byte is replaced alone, while E9 85 is a good beginning and counts once.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"配置 😀", true, "配置 😀"},
      {"a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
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

TEST(Utf8Test, TrimAndPrefix) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8 \n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80"), "");
  EXPECT_EQ(trim_unicode_space("\xff "), "\xff");
  // The final byte 99 is a continuation byte, so the trim must step back to E9 and judge U+9519
  // whole.
  EXPECT_EQ(trim_unicode_space("\xe9\x94\x99 "), "\xe9\x94\x99");
  // Two code points span three bytes here.
  EXPECT_EQ(utf8_prefix("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(Utf8Test, WhiteSpaceInside) {
  EXPECT_FALSE(has_unicode_space("8.8.8.8"));
  EXPECT_FALSE(has_unicode_space("\xff\xfe"));
  EXPECT_TRUE(has_unicode_space("8.8.8.8\n"));
  EXPECT_TRUE(
      has_unicode_space("a\xe3\x80\x80"
                        "b"));  // ideographic space
  EXPECT_TRUE(
      has_unicode_space("a\xc2\xa0"
                        "b"));  // no-break space
  EXPECT_EQ(split_unicode_space("  : 192.168.1.1\xe2\x80\xa8x\t"),
            (std::vector<std::string_view>{":", "192.168.1.1", "x"}));
  EXPECT_TRUE(split_unicode_space(" \t").empty());
}

}  // namespace
}  // namespace base
