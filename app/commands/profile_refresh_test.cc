/*
 * Drives refresh and link editing end to end against a test server, whose answer for a token is
 * set before the call. A test imports a profile, changes the answer, then compares the returned
 * profile with the stored record and the emitted events. Failures recorded on the profile, where
 * the call still returns a value, are told apart from those returned as an error. Renames and
 * removals are placed at a chosen moment by a request hook or a wrapped secret store, so the races
 * do not depend on timing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/commands/profile_ops.h"
#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace zorv_cli_lib::commands {
namespace {

using testing::SubscriptionServer;
using testing::TestApp;

// The answer has to be set first, as the import downloads the configuration right away. The sample
// nodes are named node-1, node-2 and so on, which the tests of a chosen node rely on.
models::Profile import(TestApp& app, const std::string& token, int nodes = 2) {
  app.server().answer(token, {200, testing::sample_config(nodes), {}});
  auto profile = import_url(app.state(), app.server().link(token));
  EXPECT_TRUE(profile) << profile.error().message;
  return *profile;
}

TEST(ProfileRefresh, RecordsEachOutcomeOnTheProfileAndStillSucceeds) {
  struct Case {
    std::string name;
    SubscriptionServer::Answer answer;
    models::SyncState state;
    std::string text;
  };
  std::string long_line(300, 'e');
  // In the last case the message has 15 characters before the 300 letters. The first 200 are kept,
  // which is those 15 and 185 times e, and the ellipsis follows as character 201. The text for
  // rejected content ends in a space because the message is joined by a space to a reason that is
  // empty here.
  const std::vector<Case> cases = {
      {"401", {401, "", {}}, models::SyncState::kUnauthorized, "链接已失效，回主客户端重新复制"},
      {"403", {403, "", {}}, models::SyncState::kFailed, "账户不可用"},
      {"429 with Retry-After",
       {429, "", {{"Retry-After", "30"}}},
       models::SyncState::kFailed,
       "请求太频繁，30 秒后再试"},
      {"429 without", {429, "", {}}, models::SyncState::kFailed, "请求太频繁，稍后再试"},
      {"rejected content", {200, "{}", {}}, models::SyncState::kFailed, "配置里没有 outbounds "},
      {"long failure text",
       {500, long_line, {}},
       models::SyncState::kFailed,
       std::string(base::utf8_prefix("同步失败（HTTP 500）：" + long_line, 200)) + "…"},
  };
  for (const auto& c : cases) {
    // A new app per case, so the single event counted below belongs to this refresh.
    TestApp app;
    std::string token = testing::token_for("refresh");
    auto before = import(app, token);
    app.server().answer(token, c.answer);
    auto refreshed = profile_refresh(app.shell(), app.state(), before.id);
    ASSERT_TRUE(refreshed) << c.name << ": " << refreshed.error().message;
    EXPECT_EQ(refreshed->sync_state, c.state) << c.name;
    EXPECT_EQ(refreshed->sync_error.value_or("<none>"), c.text) << c.name;
    // A failed refresh moves neither the time of the last success nor the node count, because the
    // earlier configuration is still the stored one.
    EXPECT_EQ(refreshed->last_synced_at, before.last_synced_at) << c.name;
    EXPECT_EQ(refreshed->node_count, before.node_count) << c.name;
    EXPECT_EQ(*app.state().store.get(before.id), *refreshed) << c.name;
    auto events = app.shell().events_named("sync-changed");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].payload, models::to_json(*refreshed)) << c.name;
  }
}

TEST(ProfileRefresh, RecordsAReaderErrorThatStopsInsideACharacter) {
  // A hand-edited configuration with full-width quotes: the reader stops on the first byte of
  // a three-byte character, and its description quotes what it read so far.
  TestApp app;
  std::string token = testing::token_for("quotes");
  auto before = import(app, token);
  // U+201C is the three bytes E2 80 9C in UTF-8. Quoting E2 alone would make the error text
  // invalid UTF-8, which JSON can't carry, so the recorded text must come out valid.
  app.server().answer(token, {200, "{\"outbounds\": [\u201ca\u201d]}", {}});
  auto refreshed = profile_refresh(app.shell(), app.state(), before.id);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->sync_state, models::SyncState::kFailed);
  ASSERT_TRUE(refreshed->sync_error);
  EXPECT_TRUE(refreshed->sync_error->starts_with("配置不是合法 JSON：")) << *refreshed->sync_error;
  EXPECT_TRUE(base::is_valid_utf8(*refreshed->sync_error));
  EXPECT_EQ(refreshed->node_count, before.node_count);
  EXPECT_EQ(*app.state().store.get(before.id), *refreshed);
}

TEST(ProfileRefresh, SucceedsAfterFailuresAndReportsANetworkError) {
  TestApp app;
  std::string token = testing::token_for("later");
  auto before = import(app, token, 2);
  app.server().answer(token, {403, "", {}});
  ASSERT_EQ(refresh(app.state(), before.id)->sync_state, models::SyncState::kFailed);
  app.server().answer(token, {200, testing::sample_config(3), {}});
  auto ok = refresh(app.state(), before.id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sync_state, models::SyncState::kOk);
  EXPECT_FALSE(ok->sync_error);
  EXPECT_EQ(ok->node_count, 3u);
  // Not strictly greater, since both times may fall within the same millisecond.
  EXPECT_GE(*ok->last_synced_at, *before.last_synced_at);
  auto raw = app.state().store.read_raw(before.id);
  // The stored text is the parsed configuration written out again, not the bytes the server sent,
  // so the expected value takes the same route.
  EXPECT_EQ(**raw, base::parse_json(testing::sample_config(3))->dump());

  app.server().shut_down();
  // An unreachable server is recorded like a refusal, and the three nodes of the last success
  // remain.
  auto offline = refresh(app.state(), before.id);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->sync_state, models::SyncState::kFailed);
  EXPECT_EQ(offline->sync_error.value_or(""), "连不上服务器");
  EXPECT_EQ(offline->node_count, 3u);
}

TEST(ProfileRefresh, RefusesWhatCannotBeRefreshedWithoutAnEvent) {
  TestApp app;
  auto path = app.sandbox().root() / "local.json";
  ASSERT_TRUE(base::write_file(path, testing::sample_config(1)));
  auto local = import_file(app.state(), path.string());
  ASSERT_TRUE(local);
  auto file_refresh = profile_refresh(app.shell(), app.state(), local->id);
  ASSERT_FALSE(file_refresh);
  EXPECT_EQ(file_refresh.error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(file_refresh.error().message, "文件导入的配置不参与同步");
  auto unknown = profile_refresh(app.shell(), app.state(), "no-such-profile");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "NOT_FOUND");
  EXPECT_EQ(unknown.error().hint, "刷新列表。");
  // Has to come before the lost link below, whose recorded failure does emit an event.
  EXPECT_TRUE(app.shell().events_named("sync-changed").empty());

  // A link missing on this machine is recorded, not refused.
  auto sub = import(app, testing::token_for("lost"));
  // Takes the link away but leaves the record, so refresh passes the source check and then finds
  // no link.
  ASSERT_TRUE(app.state().secrets->remove(sub.id));
  auto lost = profile_refresh(app.shell(), app.state(), sub.id);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->sync_state, models::SyncState::kFailed);
  EXPECT_EQ(lost->sync_error.value_or(""), "这台机器上读不到这条订阅的链接；重新粘贴一次可恢复");
}

TEST(ProfileRefresh, KeepsARenameMadeDuringTheDownloadAndNeverRevivesARemovedProfile) {
  TestApp app;
  std::string token = testing::token_for("racing");
  auto profile = import(app, token);
  // The hook runs while refresh waits for the download and holds the profile lock. Rename must
  // therefore not take that lock, or the two would wait for each other. A failing ASSERT in here
  // leaves just the lambda, not the test.
  app.server().on_request(token,
                          [&] { ASSERT_TRUE(rename(app.state(), profile.id, "改过的名字")); });
  auto refreshed = refresh(app.state(), profile.id);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->name, "改过的名字");
  EXPECT_EQ((*app.state().store.get(profile.id))->name, "改过的名字");

  // The removal comes before refresh looks at the list for the second time, so refresh stops there
  // without writing files.
  app.server().on_request(token, [&] { ASSERT_TRUE(remove(app.state(), profile.id)); });
  auto gone = refresh(app.state(), profile.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "NOT_FOUND");
  EXPECT_TRUE(profiles_list(app.state())->empty());
}

// The real secret store, with one call of `before_set` just before the first link is stored.
class HookedSecrets final : public secrets::SecretStore {
 public:
  HookedSecrets(std::shared_ptr<secrets::SecretStore> inner, std::function<void()> before_set)
      : m_inner(std::move(inner)), m_before_set(std::move(before_set)) {}
  secrets::SecretResult<std::optional<std::string>> get(std::string_view key) override {
    return m_inner->get(key);
  }
  secrets::SecretResult<void> set(std::string_view key, std::string_view value) override {
    // The hook is taken out before it runs, so it fires once, even if the removal inside it calls
    // back into this store. Running it ahead of the inner `set` means that the link is then
    // written for a profile that is already gone.
    if (auto hook = std::exchange(m_before_set, nullptr)) hook();
    return m_inner->set(key, value);
  }
  secrets::SecretResult<void> remove(std::string_view key) override { return m_inner->remove(key); }

 private:
  std::shared_ptr<secrets::SecretStore> m_inner;
  std::function<void()> m_before_set;
};

TEST(ProfileEditUrl, AProfileRemovedWhileTheEditStoresItLeavesNoLinkOrFilesBehind) {
  TestApp app;
  auto profile = import(app, testing::token_for("old"));
  // The import above used the real store, so the first `set` the wrapper sees is the one of the
  // edit. `real` stays at hand to look up the link afterwards.
  auto real = app.state().secrets;
  // The user removes the profile after the edit's last look at the list, while the edit
  // stores the new link.
  app.state().secrets =
      std::make_shared<HookedSecrets>(real, [&] { ASSERT_TRUE(remove(app.state(), profile.id)); });
  std::string new_token = testing::token_for("new");
  app.server().answer(new_token, {200, testing::sample_config(2), {}});

  // Both looks at the list still find the profile; storing the link then fires the removal, and
  // the link and files are written for a profile that is gone. The record update finds nothing, so
  // record_written deletes both again.
  auto edited = edit_url(app.state(), profile.id, app.server().link(new_token));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().code, "NOT_FOUND");
  EXPECT_TRUE(profiles_list(app.state())->empty());
  auto link = real->get(profile.id);
  ASSERT_TRUE(link);
  EXPECT_FALSE(*link) << "the removed profile's new link stays in the secret store";
  EXPECT_FALSE(std::filesystem::exists(*app.state().store.profile_dir(profile.id)))
      << "the removed profile's folder is written again";
}

TEST(ProfileEditUrl, ReplacesTheLinkInPlaceOrLeavesTheProfileAlone) {
  TestApp app;
  std::string old_token = testing::token_for("old");
  auto profile = import(app, old_token, 3);
  // Name and scope are fields that an edit must keep. node-3 exists in the imported configuration
  // but not in the two-node one used later, so that choice must be cleared.
  ASSERT_TRUE(app.state().store.modify(profile.id, [](models::Profile& p) {
    p.name = "Mine";
    p.current_node = "node-3";
    p.traffic_scope = models::TrafficScope::kGlobal;
    return true;
  }));
  // Kept as a whole record, so a refused edit that altered a compared field would show.
  auto before = **app.state().store.get(profile.id);

  std::string new_token = testing::token_for("new");
  app.server().answer(new_token, {401, "", {}});
  auto refused =
      profile_edit_url(app.shell(), app.state(), profile.id, app.server().link(new_token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "UNAUTHORIZED");
  EXPECT_EQ(**app.state().store.get(profile.id), before);
  EXPECT_EQ(**app.state().secrets->get(profile.id), app.server().link(old_token));
  EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 1u) << "also after a failure";

  app.server().answer(new_token, {200, testing::sample_config(2), {}});
  auto edited =
      profile_edit_url(app.shell(), app.state(), profile.id, app.server().link(new_token));
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->name, "Mine");
  EXPECT_EQ(edited->traffic_scope, models::TrafficScope::kGlobal);
  EXPECT_FALSE(edited->current_node) << "node-3 is gone";
  EXPECT_EQ(edited->node_count, 2u);
  EXPECT_EQ(edited->sync_state, models::SyncState::kOk);
  EXPECT_EQ(**app.state().secrets->get(profile.id), app.server().link(new_token));
  // The lookup finds the profile by its new link, so the edit has also updated what the lookup
  // compares.
  auto found = find_duplicate_url(app.state(), app.server().link(new_token));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, profile.id);
  EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 2u);

  auto path = app.sandbox().root() / "local.json";
  ASSERT_TRUE(base::write_file(path, testing::sample_config(1)));
  auto local = import_file(app.state(), path.string());
  // The source type is checked before the link, so a link that works is refused as well.
  auto no_link = edit_url(app.state(), local->id, app.server().link(new_token));
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error().message, "文件导入的配置没有订阅链接");
}

}  // namespace
}  // namespace zorv_cli_lib::commands
