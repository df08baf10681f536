/*
 * Runs the file and link imports against a TestApp, which bundles a sandbox folder with a stub
 * core, a recording shell and a subscription server. File tests first write the picked file into
 * the sandbox, then import it and compare the returned profile with the stored files, the listed
 * profiles and the "profiles-changed" events. Link tests queue an answer for a token first,
 * because the import downloads at once. Refusals are checked from both sides: the error the caller
 * gets, and the absence of leftovers such as list entries, folders, events or secrets.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/commands/commands.h"
#include "app/commands/profile_ops.h"
#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/capture_sink.h"

namespace zorv_cli_lib::commands {
namespace {

using testing::SubscriptionServer;
using testing::TestApp;

// Gives the absolute path of a file below "picked" in the sandbox, since the import refuses
// relative paths. A failed write is only an EXPECT, so the path comes back even then and the
// calling test goes on.
std::string write_pick(TestApp& app, const std::string& name, const std::string& text) {
  auto path = app.sandbox().root() / "picked" / name;
  std::filesystem::create_directories(path.parent_path());
  EXPECT_TRUE(base::write_file(path, text));
  return path.string();
}

TEST(ProfileImportFile, StoresACompactSortedCopyNamedAfterTheFile) {
  TestApp app;
  std::string text = testing::sample_config(2);
  auto path = write_pick(app, "My Nodes.json", text);
  auto profile = profile_import_file(app.shell(), app.state(), path);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->name, "My Nodes");
  const auto& source = std::get<models::FileSource>(profile->source);
  EXPECT_EQ(source.path, "profiles/" + profile->id + "/profile.json");
  EXPECT_EQ(source.name, "My Nodes.json");
  EXPECT_EQ(profile->node_count, 2u);
  EXPECT_EQ(profile->sync_state, models::SyncState::kNever);
  EXPECT_FALSE(profile->last_synced_at);
  EXPECT_EQ(profile->kernel_check, models::KernelCheck::kPassed);

  auto dir = app.sandbox().app_data_dir() / "profiles" / profile->id;
  auto stored = base::read_file(dir / "profile.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, base::parse_json(text)->dump()) << "compact, keys in ascending order";
  // The sample must not already be compact and sorted, or the comparison above would also pass for
  // a plain copy.
  EXPECT_NE(*stored, text);
  EXPECT_TRUE(std::filesystem::exists(dir / "runtime.json"));
  // The recorded hash covers the picked text, not the rewritten copy. That is what lets the
  // duplicate lookup below match by hashing a picked file as it stands.
  EXPECT_EQ(*base::read_file(dir / "source.sha256"), content_hash(text));
  // The staging file of the core check is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(app.sandbox().app_data_dir() / "staging"));

  auto events = app.shell().events_named("profiles-changed");
  ASSERT_EQ(events.size(), 1u);
  // The first profile imported into an empty list is already the active one when the event goes
  // out.
  EXPECT_EQ(events[0].payload.dump(), R"({"active_id":")" + profile->id + R"("})");

  // The lookup trims the path like the import does, so the added spaces and newline change
  // nothing.
  auto same = profile_find_duplicate_file(app.state(), "  " + path + "\n");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->id, profile->id);
  auto other = profile_find_duplicate_file(
      app.state(), write_pick(app, "other.json", testing::sample_config(3)));
  // "No duplicate" is a success holding an empty optional; the outer result fails only when the
  // lookup itself could not be done.
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST(ProfileImportFile, GuardsThePickedFile) {
  TestApp app;
  auto root = app.sandbox().root();
  std::string config = testing::sample_config(1);
  // JSON allows white space after the value, so padding with spaces brings the file to exactly
  // 524288 bytes while it still parses.
  std::string exact = config + std::string(524288 - config.size(), ' ');
  auto exact_path = write_pick(app, "exact.json", exact);
  auto link_path = root / "picked" / "link.json";
  std::filesystem::create_symlink(exact_path, link_path);
  auto big_path = root / "picked" / "big.json";
  { base::UniqueFd fd = *base::open_fd(big_path, O_WRONLY | O_CREAT, 0600); }
  // Truncating upwards gives the file its size without writing content. The zero bytes would not
  // parse, but the size check refuses the file before any parsing.
  ASSERT_EQ(::truncate(big_path.c_str(), 524289), 0);
  auto huge_path = root / "picked" / "huge.json";
  { base::UniqueFd fd = *base::open_fd(huge_path, O_WRONLY | O_CREAT, 0600); }
  ASSERT_EQ(::truncate(huge_path.c_str(), 8LL << 30), 0);  // sparse: reading it would take long
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the name has 180 bytes but 60
  // characters. It passes only if the limit counts characters.
  for (int i = 0; i < 60; ++i) chinese += "节";

  struct Case {
    std::string name;
    std::string path;
    std::string code;  // empty: accepted
    // When a code is given but the message is empty, only the code is compared.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", exact_path, "", ""},
      {"white space around", "  \t" + exact_path + " \n", "", ""},
      {"symbolic link", link_path.string(), "", ""},
      {"60 Chinese characters", write_pick(app, chinese + ".json", config), "", ""},
      {"one byte over", big_path.string(), "INVALID_ARGUMENT",
       "文件过大（524289 字节，上限 524288）"},
      {"sparse giant", huge_path.string(), "INVALID_ARGUMENT",
       "文件过大（8589934592 字节，上限 524288）"},
      {"relative", "picked/exact.json", "INVALID_ARGUMENT", "需要一个绝对路径"},
      {"folder", (root / "picked").string(), "INVALID_ARGUMENT", "选中的不是文件"},
      {"missing", (root / "nowhere.json").string(), "FILE_UNREADABLE",
       "读不了这个文件：No such file or directory"},
      {"blank stem", write_pick(app, "  .json", config), "INVALID_ARGUMENT", "名称不能为空"},
      {"61 characters", write_pick(app, std::string(61, 'n') + ".json", config), "INVALID_ARGUMENT",
       "名称最多 60 个字符"},
      {"not JSON", write_pick(app, "bad.json", "{"), "CONFIG_INVALID", ""},
  };
  for (const auto& c : cases) {
    // All rows share one app, so the recorded events are dropped to make the counts below belong
    // to this row alone.
    app.shell().clear();
    auto imported = profile_import_file(app.shell(), app.state(), c.path);
    if (c.code.empty()) {
      EXPECT_TRUE(imported) << c.name << ": " << imported.error().message;
      EXPECT_EQ(app.shell().events_named("profiles-changed").size(), 1u) << c.name;
      continue;
    }
    // Has to be fatal, because the next line reads the error, which exists only on a refused
    // import.
    ASSERT_FALSE(imported) << c.name;
    EXPECT_EQ(imported.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(imported.error().message, c.message) << c.name;
    }
    EXPECT_TRUE(app.shell().events_named("profiles-changed").empty()) << c.name;
  }
  // Four rows are accepted, and three of them read the very same file. Importing a duplicate is
  // therefore allowed and makes a separate profile each time.
  EXPECT_EQ(profiles_list(app.state())->size(), 4u);
}

TEST(ProfileImportFile, WithoutNodesOrCoreOrWithARefusingCore) {
  TestApp app;
  // Only non-node outbounds and no top-level "dns": no assembly, no core run.
  auto empty = profile_import_file(app.shell(), app.state(),
                                   write_pick(app, "empty.json", testing::sample_config(0)));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->node_count, 0u);
  // prepare() returns before the core check when there are no nodes, so the default kUnavailable
  // stays.
  EXPECT_EQ(empty->kernel_check, models::KernelCheck::kUnavailable);
  EXPECT_FALSE(std::filesystem::exists(app.sandbox().app_data_dir() / "profiles" / empty->id /
                                       "runtime.json"));

  // From here on the stub core's "check" prints this text and the configuration counts as refused.
  app.sandbox().set_knobs("stub-core", {{"check", {{"stderr", "FATAL bad outbound\n"}}}});
  auto refused = profile_import_file(app.shell(), app.state(),
                                     write_pick(app, "refused.json", testing::sample_config(2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "KERNEL_CHECK_FAILED");
  EXPECT_EQ(refused.error().message, "内核不认这份配置");
  // The core's output arrives as the reason without its final newline.
  EXPECT_EQ(refused.error().reason, "FATAL bad outbound");
  EXPECT_EQ(refused.error().hint, "重新导入一次；反复出现就回主客户端重新导出配置。");
  EXPECT_EQ(profiles_list(app.state())->size(), 1u);
  // Folders are counted as well as list entries, since a folder without an entry would not show in
  // profiles_list.
  std::size_t folders = 0;
  for ([[maybe_unused]] auto& entry :
       std::filesystem::directory_iterator(app.sandbox().app_data_dir() / "profiles")) {
    ++folders;
  }
  EXPECT_EQ(folders, 1u) << "no folder is left by the refused import";

  // With the core binary gone the check cannot run, which is no refusal: the same two-node sample
  // is now stored, marked as unchecked.
  std::filesystem::remove(app.sandbox().stub_core());
  auto unchecked = profile_import_file(
      app.shell(), app.state(), write_pick(app, "unchecked.json", testing::sample_config(2)));
  ASSERT_TRUE(unchecked) << unchecked.error().message;
  EXPECT_EQ(unchecked->kernel_check, models::KernelCheck::kUnavailable);
}

TEST(ProfileImportUrl, KeepsTheLinkOnlyInTheSecretStore) {
  TestApp app;
  // Set up before the import so that the log lines written during it are captured.
  base::log::CaptureSink log;
  std::string token = testing::token_for("first");
  app.server().answer(token, {200, testing::sample_config(2), {}});
  auto profile = profile_import_url(app.shell(), app.state(), app.server().link(token));
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->name, "Zorv");
  EXPECT_EQ(std::get<models::SubscriptionSource>(profile->source).host, app.server().host());
  EXPECT_EQ(profile->sync_state, models::SyncState::kOk);
  EXPECT_TRUE(profile->last_synced_at);
  EXPECT_EQ(app.server().requests(token), 1) << "basic authentication carried the token";

  // The secret is filed under the profile id. The outer result says whether the store could be
  // read, the inner optional whether there is an entry.
  auto secret = app.state().secrets->get(profile->id);
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, app.server().link(token));
  auto list = base::read_file(app.sandbox().app_data_dir() / "profiles.json");
  EXPECT_EQ(list->find(token), std::string::npos);
  EXPECT_EQ(log.text().find(token), std::string::npos);
  // Finding this line shows that the capture works, so the missing token above is meaningful.
  EXPECT_NE(log.text().find("导入订阅 profile=" + profile->id + " nodes=2"), std::string::npos);

  // Same host and token, another user name: the same fingerprint. Another token: none.
  auto again = profile_import_url(app.shell(), app.state(), app.server().link(token));
  ASSERT_TRUE(again);
  std::string other_user = app.server().link(token);
  // The 5 is the length of "zorv:", so just the user name is swapped while host and token stay.
  other_user.replace(other_user.find("zorv:"), 5, "someone:");
  auto dup = profile_find_duplicate_url(app.state(), other_user);
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ((*dup)->id, profile->id) << "the first in stored order";
  auto none =
      profile_find_duplicate_url(app.state(), app.server().link(testing::token_for("second")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A link that is not a subscription link is an error, unlike a proper link that matches no
  // profile.
  auto bad = profile_find_duplicate_url(app.state(), "http://example.com/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INVALID_ARGUMENT");
}

TEST(ProfileImportUrl, ARefusedDownloadStoresNothing) {
  struct Case {
    SubscriptionServer::Answer answer;
    std::string code;
    std::string message;
  };
  // The two 429 rows differ by the Retry-After header, which decides whether the message names a
  // waiting time. The last row downloads fine and is valid JSON, but its top level is an array.
  const Case cases[] = {
      {{401, "", {}}, "UNAUTHORIZED", "订阅链接已失效"},
      {{403, "", {}}, "FORBIDDEN", "账户当前不可用"},
      {{429, "", {{"Retry-After", "30"}}}, "RATE_LIMITED", "请求太频繁，30 秒后再试"},
      {{429, "", {}}, "RATE_LIMITED", "请求太频繁"},
      {{200, "[]", {}}, "CONFIG_INVALID", "配置必须是一个 JSON 对象"},
  };
  for (const auto& c : cases) {
    // A fresh app per row, so the empty list, events and keychain are the result of this refusal
    // alone.
    TestApp app;
    std::string token = testing::token_for("refused");
    app.server().answer(token, c.answer);
    auto profile = profile_import_url(app.shell(), app.state(), app.server().link(token));
    ASSERT_FALSE(profile) << c.code;
    EXPECT_EQ(profile.error().code, c.code);
    EXPECT_EQ(profile.error().message, c.message);
    EXPECT_TRUE(profiles_list(app.state())->empty()) << c.code;
    EXPECT_TRUE(app.shell().events().empty()) << c.code;
    // The keychain file need not exist if no secret was ever written. If it does exist, it must
    // hold no items.
    auto keychain = base::read_file(app.sandbox().home() / "Library/Keychains/login.json");
    if (keychain) {
      EXPECT_EQ((*base::parse_json(*keychain))["items"].size(), 0u) << c.code;
    }
  }
}

}  // namespace
}  // namespace zorv_cli_lib::commands
