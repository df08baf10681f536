// The settings page's commands through the dispatcher, as the front end calls them.
#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "app/shell/app_settings.h"
#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"
#include "base/testing/capture_sink.h"
#include "platform/service_management.h"

namespace zorv_cli_lib::settings {
namespace {

namespace fs = std::filesystem;
using Json = base::ordered_json;
using testing::RecordedReply;
using testing::TestApp;

// The fixture's members are built in order, app before log, so the capture holds what is logged
// from the test body on and not what TestApp logs while it is being built.
class SettingsCommands : public ::testing::Test {
 protected:
  // The stand-in of service management finds the agent's plist in the bundle mimic.
  void knobs(base::json extra = base::json::object()) {
    // Set last, so it replaces a "bundle" the caller may have put into extra. A later knobs() call
    // drops the earlier knobs, which is how a test lifts a failure it asked for.
    extra["bundle"] = (app.sandbox().root() / "Applications/zorv-cli.app").string();
    app.sandbox().set_knobs("smappservice", extra);
  }
  // {"ok": ...} or {"err": ...}.
  Json invoke(std::string command, Json args = Json::object()) {
    // The reply is shared with the invocation, because the answer is read here after the
    // dispatcher has returned. When none comes, the text "no answer" stands in its place and fails
    // the comparison in the test with a readable value.
    auto reply = std::make_shared<RecordedReply>();
    shell::Invocation invocation{std::move(command), std::move(args), reply};
    EXPECT_EQ(run::dispatch_command(app.shell(), invocation), shell::Handled::kHandled);
    return reply->wait().value_or(Json("no answer"));
  }
  int login_items_opened() {
    // The counter is absent until something has been opened, hence the default of 0.
    return app.sandbox()
        .state(platform::service_management::kStateName)
        .value("login_items_opened", 0);
  }

  bool logged(std::string_view text) { return log.text().find(text) != std::string::npos; }

  TestApp app;
  base::log::CaptureSink log;
};

TEST_F(SettingsCommands, TheRecordHasFiveKeysInOrder) {
  knobs();
  const Json info = invoke("settings_get");
  // Has to stop the test on failure: info is const, and indexing a const JSON object with a
  // missing key is undefined.
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  std::vector<std::string> keys;
  // The ordered JSON type iterates in insertion order, so this list also pins the order of the
  // keys.
  for (const auto& [key, value] : info["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "identifier", "autostart", "auto_connect",
                                            "helper_status"}));
  EXPECT_EQ(info["ok"]["version"], "1.0.7");
  EXPECT_EQ(info["ok"]["identifier"], "org.zorv.client");
}

TEST_F(SettingsCommands, LaunchAtLoginRefusedBySystemIsAutostartFailed) {
  // The system's refusal text comes back as the tail of the error's message, while the reason
  // stays empty.
  knobs({{"register_error", "Operation not permitted"}});
  EXPECT_EQ(invoke("settings_set_autostart", {{"enabled", true}}),
            (Json{{"err",
                   {{"code", "AUTOSTART_FAILED"},
                    {"message", "没能修改开机自启：Operation not permitted"},
                    {"reason", ""},
                    {"hint", "到「系统设置 › 通用 › 登录项与扩展」里手动调整。"}}}}));
  // A refused change must leave neither a changed setting nor a log line that claims it.
  EXPECT_EQ(invoke("settings_get")["ok"]["autostart"], false);
  EXPECT_FALSE(logged("开机自启 ->"));

  // The same call in the same application now succeeds, so the earlier refusal left nothing behind
  // that blocks a retry.
  knobs();
  EXPECT_EQ(invoke("settings_set_autostart", {{"enabled", true}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("settings_get")["ok"]["autostart"], true);
  EXPECT_TRUE(logged("开机自启 -> true")) << log.text();
}

TEST_F(SettingsCommands, AutoConnectIsSavedOrRejectedWithTheStoresRecord) {
  knobs();
  EXPECT_EQ(invoke("settings_set_auto_connect", {{"enabled", true}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("settings_get")["ok"]["auto_connect"], true);
  EXPECT_TRUE(logged("启动时自动连接 -> true")) << log.text();

  // A settings file that cannot be replaced: the store's record, the old value kept, no log.
  const fs::path file = app.state().data_dir / app_settings::kFileName;
  fs::remove(file);
  // A directory with something in it now has the file's name, and a file cannot be renamed over a
  // directory. Unlike taking away permissions, this also fails for a privileged user.
  fs::create_directories(file / "in-the-way");
  const Json failed = invoke("settings_set_auto_connect", {{"enabled", false}});
  ASSERT_TRUE(failed.contains("err")) << failed.dump();
  EXPECT_EQ(failed["err"]["code"], "INTERNAL");
  EXPECT_TRUE(failed["err"]["message"].get<std::string>().starts_with("设置保存失败："))
      << failed.dump();
  EXPECT_EQ(failed["err"]["hint"], "检查应用数据目录的权限后重试。");
  // Still the true saved by the first call; the failed attempt to store false did not reach the
  // value that is read back.
  EXPECT_EQ(invoke("settings_get")["ok"]["auto_connect"], true);
  EXPECT_FALSE(logged("启动时自动连接 -> false")) << log.text();
}

TEST_F(SettingsCommands, OpeningLoginItemsAlwaysAnswersNull) {
  knobs();
  EXPECT_EQ(invoke("settings_open_login_items"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(login_items_opened(), 1);
  knobs({{"unavailable", true}});
  EXPECT_EQ(invoke("settings_open_login_items"), (Json{{"ok", nullptr}}));
  // The count stays at 1 from the first call: the command answers null either way.
  EXPECT_EQ(login_items_opened(), 1) << "no service management: nothing to open";
}

}  // namespace
}  // namespace zorv_cli_lib::settings
