/*
 * Runs the profile commands for listing, selecting, viewing, renaming and removing against a fresh
 * TestApp per test, and checks the returned value together with what the store holds and which
 * events the recording shell saw. Profiles go straight into the store through `stored`, without an
 * import, so a test picks their age, source and raw configuration itself. That path emits no
 * event, so the event counts below start at zero.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/commands/profile_ops.h"
#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"

namespace zorv_cli_lib::commands {
namespace {

using testing::TestApp;

// The raw configuration and the record are two separate writes; passing nullopt leaves a profile
// without a configuration. The returned profile is a copy from this moment, so later changes have
// to be read back from the store. EXPECT is used because the ASSERT macros of gtest need a void
// function.
models::Profile stored(TestApp& app, const std::string& name, std::int64_t created_at,
                       std::optional<std::string> raw = testing::sample_config(2),
                       models::ProfileSource source = models::FileSource{"", "x.json"}) {
  models::Profile profile{
      .id = store::new_id(), .name = name, .source = std::move(source), .created_at = created_at};
  if (raw) {
    EXPECT_TRUE(app.state().store.write_raw(profile.id, *raw));
  }
  EXPECT_TRUE(app.state().store.upsert(profile));
  return profile;
}

std::string payload_of_last(TestApp& app) {
  auto events = app.shell().events_named("profiles-changed");
  return events.empty() ? "<none>" : events.back().payload.dump();
}

TEST(ProfileQueries, ListActiveAndSelect) {
  TestApp app;
  EXPECT_TRUE(profiles_list(app.state())->empty());
  EXPECT_FALSE(*profiles_active(app.state()));
  auto a = stored(app, "A", 1);
  auto b = stored(app, "B", 2);
  auto list = *profiles_list(app.state());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  // The profile stored first became active, and storing B did not take that away.
  EXPECT_EQ(*profiles_active(app.state()), a.id);

  ASSERT_TRUE(profile_select(app.shell(), app.state(), b.id));
  EXPECT_EQ(*profiles_active(app.state()), b.id);
  EXPECT_EQ(payload_of_last(app), R"({"active_id":")" + b.id + R"("})");
  auto unknown = profile_select(app.shell(), app.state(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().to_json().dump(),
      R"({"code":"NOT_FOUND","message":"这套配置已经不存在了","reason":"","hint":"刷新列表后重新选择。"})");
  EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 1u);
}

TEST(ProfileQueries, DetailPicksTheNodeAndLabelsTheSource) {
  TestApp app;
  auto sub = stored(app, "S", 1, testing::sample_config(3),
                    models::SubscriptionSource{"sub.example.com:8443"});
  // Two ways to lack a usable configuration: no raw text gives an empty detail, while `[1]` parses
  // as JSON but is not an object and gives CONFIG_INVALID. With the second source field empty, the
  // label is the last part of the path, here profile.json.
  auto no_raw =
      stored(app, "N", 2, std::nullopt, models::FileSource{"profiles/x/profile.json", ""});
  auto not_object = stored(app, "O", 3, "[1]", models::FileSource{"", ""});

  // The stored choice and the shown one may differ: node-9 is not among node-1 to node-3, so the
  // detail falls back to node-1 while the record keeps node-9. The idle connection manager takes
  // the shown node.
  ASSERT_TRUE(app.state().store.modify(sub.id, [](models::Profile& p) {
    p.current_node = "node-9";  // no longer in the configuration
    return true;
  }));
  auto detail = profile_detail(app.state(), sub.id);
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->nodes.size(), 3u);
  EXPECT_EQ(detail->source_label, "sub.example.com:8443");
  EXPECT_TRUE(detail->scope_supported);
  EXPECT_EQ(detail->selected_node.value_or(""), "node-1") << "the default node";
  EXPECT_EQ((*app.state().store.get(sub.id))->current_node.value_or(""), "node-9");
  EXPECT_EQ(app.state().connection->selected_node().value_or(""), "node-1");
  auto json = models::to_json(*detail);
  EXPECT_EQ(json.begin().key(), "profile");

  ASSERT_TRUE(app.state().store.modify(sub.id, [](models::Profile& p) {
    p.current_node = "node-2";
    return true;
  }));
  EXPECT_EQ(profile_detail(app.state(), sub.id)->selected_node.value_or(""), "node-2");

  auto empty = profile_detail(app.state(), no_raw.id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_FALSE(empty->scope_supported);
  EXPECT_FALSE(empty->selected_node);
  EXPECT_EQ(empty->source_label, "profile.json");
  EXPECT_FALSE(app.state().connection->selected_node())
      << "idle: the manager follows, also to none";

  auto invalid = profile_detail(app.state(), not_object.id);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "CONFIG_INVALID");
  EXPECT_EQ(invalid.error().message, "这份配置读不出来");
  EXPECT_EQ(invalid.error().hint, "重新导入这份配置。");

  auto missing = profile_detail(app.state(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().hint, "刷新列表。");
}

TEST(ProfileQueries, RenameTrimsAndChecksTheLength) {
  TestApp app;
  auto p = stored(app, "P", 1);
  // Both ends are trimmed, including the ideographic space U+3000, which a trim of ASCII blanks
  // would leave in place.
  auto renamed = profile_rename(app.shell(), app.state(), p.id, " \t新名字\u3000");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "新名字");
  EXPECT_EQ((*app.state().store.get(p.id))->name, "新名字");
  EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 1u);
  // 60 characters are still accepted; 61 are refused.
  EXPECT_TRUE(profile_rename(app.shell(), app.state(), p.id, std::string(60, 'a')));
  auto long_name = profile_rename(app.shell(), app.state(), p.id, std::string(61, 'a'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message, "名称最多 60 个字符");
  EXPECT_EQ(long_name.error().hint, "缩短一点再保存。");
  auto blank = profile_rename(app.shell(), app.state(), p.id, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "名称不能为空");
  EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 2u) << "failures emit nothing";
  EXPECT_EQ(profile_rename(app.shell(), app.state(), "gone", "x").error().code, "NOT_FOUND");
}

TEST(ProfileQueries, RemovePicksTheNewestAsActiveAndDeletesTheSecret) {
  TestApp app;
  // The ages 10, 30 and 20 differ from the order of storing. After A goes, B with 30 wins over C
  // with 20, although C was stored last.
  auto a = stored(app, "A", 10);
  auto b = stored(app, "B", 30);
  auto c = stored(app, "C", 20);
  ASSERT_TRUE(app.state().secrets->set(a.id, "https://secret"));
  ASSERT_TRUE(profile_remove(app.shell(), app.state(), a.id));
  EXPECT_EQ(*profiles_active(app.state()), b.id);
  EXPECT_EQ(payload_of_last(app), R"({"active_id":")" + b.id + R"("})");
  EXPECT_FALSE(*app.state().secrets->get(a.id));
  EXPECT_FALSE(std::filesystem::exists(app.sandbox().app_data_dir() / "profiles" / a.id));

  // Removing an unknown id succeeds and emits an event too, the second one counted here.
  ASSERT_TRUE(profile_remove(app.shell(), app.state(), "not-there"));
  EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 2u);
  ASSERT_TRUE(profile_remove(app.shell(), app.state(), b.id));
  EXPECT_EQ(*profiles_active(app.state()), c.id);
  ASSERT_TRUE(profile_remove(app.shell(), app.state(), c.id));
  EXPECT_FALSE(*profiles_active(app.state()));
  EXPECT_EQ(payload_of_last(app), R"({"active_id":null})");
}

TEST(ProfileQueries, AnUnreadableListIsAnnouncedAsNoActiveProfile) {
  TestApp app;
  auto p = stored(app, "P", 1);
  // A lone brace is not valid JSON, so reading the list fails. emit_profiles then announces a null
  // active id, while profiles_list returns the error.
  ASSERT_TRUE(base::write_file(app.sandbox().app_data_dir() / "profiles.json", "{"));
  emit_profiles(app.shell(), app.state());
  EXPECT_EQ(payload_of_last(app), R"({"active_id":null})");
  EXPECT_EQ(profiles_list(app.state()).error().code, "INTERNAL");
  (void)p;
}

}  // namespace
}  // namespace zorv_cli_lib::commands
