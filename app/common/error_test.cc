/*
 * Pins the exact texts AppError produces, as JSON, as debug output and as the plain message,
 * together with how its builders and from_io fill the four fields.
 */
#include "app/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorv_cli_lib {
namespace {

TEST(AppErrorTest, JsonHasAllFourMembersInOrder) {
  AppError error = AppError::make("NOT_FOUND", "x");
  EXPECT_EQ(error.to_json_text(), R"({"code":"NOT_FOUND","message":"x","reason":"","hint":""})");
  // Both forms agree for valid UTF-8; they differ only in how broken bytes are handled.
  EXPECT_EQ(error.to_json().dump(), error.to_json_text());

  // Chained on temporaries, so these calls take the && builders, which move the record along
  // instead of copying it.
  AppError full = AppError::not_found("没有了").with_reason("原因").with_hint("提示");
  EXPECT_EQ(full.to_json_text(),
            R"({"code":"NOT_FOUND","message":"没有了","reason":"原因","hint":"提示"})");
}

TEST(AppErrorTest, BuildersReplaceTheEarlierText) {
  AppError error = AppError::make("INTERNAL", "m").with_reason("first").with_reason("second");
  EXPECT_EQ(error.reason, "second");
  EXPECT_EQ(std::move(error).with_hint("").hint, "");

  // The const& forms leave the original alone.
  const AppError base = AppError::make("INTERNAL", "m");
  // base is const, so this picks the overload that works on a copy.
  AppError changed = base.with_hint("h");
  EXPECT_EQ(base.hint, "");
  EXPECT_EQ(changed.hint, "h");
}

TEST(AppErrorTest, TextFormIsTheMessageAlone) {
  // An empty message stays empty; reason and hint are not used to fill it.
  EXPECT_EQ(AppError::make("INTERNAL", "").with_reason("r").with_hint("h").to_string(), "");
  EXPECT_EQ(AppError::make("INTERNAL", "消息").with_reason("r").to_string(), "消息");
}

TEST(AppErrorTest, DebugFormNamesEveryField) {
  // The quote inside the message shows that values are escaped as JSON strings.
  AppError error = AppError::make("INTERNAL", "a\"b").with_reason("r");
  EXPECT_EQ(error.debug_string(),
            R"(AppError { code: "INTERNAL", message: "a\"b", reason: "r", hint: "" })");
}

TEST(AppErrorTest, IoErrorBecomesInternal) {
  AppError error = AppError::from_io(base::Error::from_errno(EACCES, "open /x/y"));
  EXPECT_EQ(error.code, "INTERNAL");
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(error.message.rfind("读写本地文件失败：open /x/y: Permission denied", 0), 0u)
      << error.message;
  EXPECT_EQ(error.reason, "");
  EXPECT_EQ(error.hint, "重试一次；仍然失败就检查应用数据目录的权限。");
}

TEST(AppErrorTest, InvalidUtf8InATextDoesNotBreakTheJson) {
  // The byte 0xff cannot occur in UTF-8, and a default dump() would throw on it. Here it becomes
  // U+FFFD, the bytes ef bf bd.
  AppError error = AppError::make("INTERNAL", std::string("bad \xff name"));
  EXPECT_EQ(error.to_json_text(),
            "{\"code\":\"INTERNAL\",\"message\":\"bad \xef\xbf\xbd name\",\"reason\":\"\","
            "\"hint\":\"\"}");
}

}  // namespace
}  // namespace zorv_cli_lib
