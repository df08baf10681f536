/*
 * These tests pin down `parse_json_record`, which keeps repeated members in source order, and
 * `Members`, the typed view over one such object. Each test parses a literal first and then asks
 * for members by name, checking both the values and the exact wording of the errors.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonRecordTest, KeepsRepeatedMembersInOrder) {
  Result<ordered_json> value = parse_json_record(R"({"b":1,"a":[{"x":1,"x":2}],"b":3})");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->dump(), R"({"b":1,"a":[{"x":1,"x":2}],"b":3})");
}

TEST(JsonRecordTest, RefusesWhatIsNotExactlyOneValue) {
  // Blank input counts as a failure too, and the last text is a string holding the byte 0xff,
  // which UTF-8 never uses.
  for (std::string_view text : {"", "  ", "{} {}", "{\"a\":}", "[1,]", "\"\xff\""}) {
    Result<ordered_json> value = parse_json_record(text);
    ASSERT_FALSE(value) << "text: " << text;
    EXPECT_EQ(value.error().kind, ErrorKind::kInvalidData) << text;
    EXPECT_NE(value.error().message.find("line"), std::string::npos) << value.error().message;
  }
  EXPECT_TRUE(parse_json_record(" {\"a\": [1, 2.5, null, true]}\n\n"));
}

TEST(JsonRecordTest, MembersRefusesAKnownMemberTwice) {
  ordered_json value = *parse_json_record(R"({"id":"a","note":1,"note":2,"id":"b"})");
  // The list names the known members, and only those are checked for repeats, so `id` is reported
  // although `note` repeats before it.
  Result<Members> members = Members::of(value, {"id"}, "profiles[0]");
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().message, "profiles[0]: duplicate field `id`");

  // Unknown members may repeat.
  ordered_json fine = *parse_json_record(R"({"id":"a","note":1,"note":2})");
  Result<Members> ok = Members::of(fine, {"id", "name"}, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->string("id"), "a");
  EXPECT_EQ(ok->find("note"), nullptr);
  EXPECT_EQ(ok->string("name").error().message, "missing field `name`");
}

TEST(JsonRecordTest, TypedMembers) {
  ordered_json value = *parse_json_record(R"({
    "s": "x", "n": null, "neg": -5, "big": 18446744073709551615, "i64max": 9223372036854775807,
    "float": 1.0, "u32max": 4294967295, "u32over": 4294967296, "t": true})");
  // `absent` is listed but not in the record, which separates a known member that is missing from
  // an unlisted one.
  Members m = *Members::of(
      value, {"s", "n", "neg", "big", "i64max", "float", "u32max", "u32over", "t", "absent"},
      "rec");
  EXPECT_EQ(*m.optional_string("n"), std::nullopt);
  EXPECT_EQ(*m.optional_string("absent"), std::nullopt);
  EXPECT_EQ(*m.optional_string("s"), "x");
  EXPECT_FALSE(m.string("n"));
  EXPECT_EQ(*m.int64("neg"), -5);
  EXPECT_EQ(*m.int64("i64max"), INT64_MAX);
  // 18446744073709551615 exceeds INT64_MAX and is refused rather than wrapped; 1.0 is refused
  // although it is whole.
  EXPECT_FALSE(m.int64("big"));
  EXPECT_FALSE(m.int64("float"));
  EXPECT_EQ(*m.optional_int64("n"), std::nullopt);
  EXPECT_FALSE(m.optional_int64("s"));
  EXPECT_FALSE(m.uint64("neg"));
  EXPECT_EQ(m.uint64("neg").error().message, "rec.neg: expected a non-negative integer, found -5");
  EXPECT_EQ(*m.uint64("big"), UINT64_MAX);
  EXPECT_EQ(*m.uint32("u32max"), 4294967295u);
  // 4294967296 is 2^32, one more than a uint32 holds.
  EXPECT_FALSE(m.uint32("u32over"));
  EXPECT_TRUE(*m.boolean("t"));
  EXPECT_FALSE(m.boolean("s"));

  EXPECT_EQ(Members::of(ordered_json::array(), {}, "x").error().message,
            "x: expected an object, found array");
}

}  // namespace
}  // namespace base
