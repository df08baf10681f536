#include "base/json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
