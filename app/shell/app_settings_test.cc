/*
 * Runs the settings store against real files in a sandbox folder. The tests cover what loading
 * accepts, the exact bytes and permissions that saving leaves behind, and a save that fails.
 * Warnings are checked through a captured log, since `load` returns a store in every case and
 * reports a bad file nowhere else.
 */
#include "app/shell/app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/testing/capture_sink.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::app_settings {
namespace {

TEST(SettingsStore, ReadsLenientlyAndFallsBackToDefaultsWithAWarning) {
  struct Case {
    const char* name;
    // nullopt creates no file at all, the one case where defaults come from absence and not from
    // content.
    std::optional<std::string> file;
    bool auto_connect;
    bool warns;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, false},
      {"true with a further key", R"({"auto_connect": true, "theme": "dark"})", true, false},
      {"empty object", "{}", false, false},
      {"one-element array", "[true]", true, false},
      {"text instead of boolean", R"({"auto_connect": "yes"})", false, true},
      {"repeated key", R"({"auto_connect": true, "auto_connect": true})", false, true},
      {"two-element array", "[true, false]", false, true},
      {"not JSON", "auto_connect=true", false, true},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case keeps one case's file from being read by the next.
    zorv_sim::testing::SandboxEnv sandbox;
    auto dir = sandbox.app_data_dir();
    if (c.file) {
      ASSERT_TRUE(base::write_file(dir / "settings.json", *c.file));
    }
    // Set up before `load`, because the warning is logged during that call.
    base::log::CaptureSink log;
    auto store = SettingsStore::load(dir);
    EXPECT_EQ(store->auto_connect(), c.auto_connect) << c.name;
    // Matches only the fixed start of the line; the reason after the colon differs from case to
    // case.
    bool warned = log.text().find("WARN zorv_cli_lib::app_settings 设置文件读不了，使用默认值：") !=
                  std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.name << ": " << log.text();
    // Nothing is written at load.
    auto text = base::read_file(dir / "settings.json");
    EXPECT_EQ(text.has_value(), c.file.has_value()) << c.name;
    if (c.file) {
      EXPECT_EQ(*text, *c.file) << c.name;
    }
  }
}

TEST(SettingsStore, WritesTheWholeFileByteForByteAndDropsOtherKeys) {
  zorv_sim::testing::SandboxEnv sandbox;
  auto dir = sandbox.app_data_dir();
  ASSERT_TRUE(base::write_file(dir / "settings.json", R"({"auto_connect": false, "x": 1})"));
  auto store = SettingsStore::load(dir);
  ASSERT_TRUE(store->set_auto_connect(true));
  EXPECT_TRUE(store->auto_connect());
  // The key "x" is gone because the file is rebuilt from the settings struct, not edited in place.
  EXPECT_EQ(*base::read_file(dir / "settings.json"), "{\n  \"auto_connect\": true\n}");
  ASSERT_TRUE(store->set_auto_connect(false));
  EXPECT_EQ(*base::read_file(dir / "settings.json"), "{\n  \"auto_connect\": false\n}");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second store reads what the first wrote.
  EXPECT_FALSE(SettingsStore::load(dir)->auto_connect());
}

TEST(SettingsStore, AFailedWriteKeepsTheOldValue) {
  zorv_sim::testing::SandboxEnv sandbox;
  // A data "folder" that is a file: nothing can be written inside it.
  auto dir = sandbox.root() / "not-a-folder";
  // With a regular file in the folder's place, the path "not-a-folder/settings.json" cannot be
  // created, whatever rights the test runs with.
  ASSERT_TRUE(base::write_file(dir, "x"));
  auto store = SettingsStore::load(dir);
  auto written = store->set_auto_connect(true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "INTERNAL");
  // `rfind` with position 0 is a prefix test; the system's own error text follows and is not fixed
  // here.
  EXPECT_EQ(written.error().message.rfind("设置保存失败：", 0), 0u) << written.error().message;
  EXPECT_EQ(written.error().reason, "");
  EXPECT_EQ(written.error().hint, "检查应用数据目录的权限后重试。");
  // The value in memory is assigned only after a successful write, so it is still the default.
  EXPECT_FALSE(store->auto_connect());
}

}  // namespace
}  // namespace zorv_cli_lib::app_settings
