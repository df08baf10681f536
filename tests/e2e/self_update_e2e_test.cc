// The self-update end to end through `zorv-cli --headless`: the manifest and a package signed
// with a key pair made now by the minisign tool, served by an HTTPS server on 127.0.0.1 that
// the sandbox's stand-in settings name; the install replaces the sandbox's bundle folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/shell/testing/update_testing.h"
#include "base/fs.h"
#include "sim/testing/sandbox.h"
#include "tests/e2e/headless_app.h"

namespace {

namespace fs = std::filesystem;
using Json = base::ordered_json;
using zorv_cli_lib::testing::MinisignKeys;
using zorv_cli_lib::testing::UpdateServer;
using zorv_e2e::HeadlessApp;
using zorv_sim::testing::SandboxEnv;

class SelfUpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell's updater settings and the update server's certificate authority, as the
    // build settings and the system's trust store would provide them.
    ASSERT_TRUE(base::write_file(
        sandbox.state_dir() / "updater.json",
        base::json{{"endpoint", server.manifest_url()}, {"public_key", keys.public_key()}}.dump(),
        0644));
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "trusted-roots.pem", server.ca_pem(), 0644));
  }

  fs::path bundle() const { return sandbox.root() / "Applications" / "zorv-cli.app"; }
  // Version 1.0.8 of the bundle: its program is a marker, large enough to come in pieces.
  static std::string package() {
    return zorv_cli_lib::testing::bundle_package(
        "zorv-cli.app", {{"Contents/MacOS/zorv-cli", "1.0.8"},
                         {"Contents/Resources/notes.txt", std::string(256 * 1024, 'n')}});
  }
  // Waits for the status to leave "checking" and "downloading".
  Json settled_status(HeadlessApp& app) {
    Json status;
    zorv_e2e::wait_until([&] {
      status = app.invoke("app_update_status")["ok"];
      const std::string now = status.value("status", "");
      return now != "checking" && now != "downloading";
    });
    return status;
  }

  SandboxEnv sandbox;
  MinisignKeys keys;
  UpdateServer server;
};

TEST_F(SelfUpdateE2e, AManualCheckDownloadsAndTheInstallReplacesTheBundle) {
  const std::string bytes = package();
  // Chunked, without a declared length: progress comes without a percentage.
  server.set_package(bytes, /*declare_length=*/false, 16 * 1024);
  server.set_manifest(server.manifest_for("1.0.8", keys.sign(bytes)));
  HeadlessApp app(sandbox);

  auto checked = app.invoke("app_update_check", {{"manual", true}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(checked["ok"]["currentVersion"], "1.0.7");
  const Json ready = settled_status(app);
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["version"], "1.0.8");
  EXPECT_EQ(ready["size"], bytes.size());
  EXPECT_EQ(ready["percent"], 100.0);
  // The status turns "ready" before the event goes out.
  ASSERT_TRUE(zorv_e2e::wait_until([&] { return !app.events("app-update-ready").empty(); }));
  auto progress = app.events("app-update-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& event : progress) EXPECT_EQ(event, (Json{{"percent", nullptr}}));
  EXPECT_EQ(app.events("app-update-ready"),
            std::vector<Json>{
                (Json{{"version", "1.0.8"}, {"notes", "修复若干问题"}, {"size", bytes.size()}})});

  auto installed = app.invoke("app_update_install");
  EXPECT_EQ(installed["ok"], nullptr) << installed.dump();
  ASSERT_TRUE(
      zorv_e2e::wait_until([&] { return !app.events("app-update-restart-required").empty(); }));
  EXPECT_EQ(app.events("app-update-restart-required"),
            std::vector<Json>{(Json{{"version", "1.0.8"}})});
  EXPECT_EQ(base::read_file(bundle() / "Contents/MacOS/zorv-cli").value_or(""), "1.0.8");
  // The running process stays the old version until the user starts it again.
  EXPECT_EQ(app.invoke("app_update_check", {{"manual", true}})["ok"]["status"], "restart_required");
  EXPECT_EQ(app.finish().code.value_or(-1), 0) << app.stderr_text();
}

TEST_F(SelfUpdateE2e, TheStartUpCheckFetchesAndABadSignatureIsRefused) {
  const std::string bytes = package();
  MinisignKeys stranger;
  server.set_package(bytes);
  server.set_manifest(server.manifest_for("1.0.8", stranger.sign(bytes)));
  // The start-up check's 10 s pass a hundred times faster (test builds only).
  ::setenv("ZORV_TEST_TIME_SCALE", "100", 1);
  HeadlessApp app(sandbox);
  ::unsetenv("ZORV_TEST_TIME_SCALE");

  // Nobody asks: the check after the start finds the update and downloads it.
  ASSERT_TRUE(zorv_e2e::wait_until([&] { return server.manifest_requests() >= 1; }));
  ASSERT_EQ(settled_status(app)["status"], "ready");
  // With a declared length the progress carries a percentage.
  auto progress = app.events("app-update-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& event : progress) EXPECT_TRUE(event["percent"].is_number()) << event;

  auto refused = app.invoke("app_update_install");
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  ASSERT_TRUE(refused["err"].is_string()) << "install rejections are plain texts";
  EXPECT_NE(refused["err"].get<std::string>(), "UPDATE_NOT_READY");
  // The refused package is dropped, so that the next check can fetch a good one.
  auto status = app.invoke("app_update_status")["ok"];
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["error"], refused["err"]);
  EXPECT_EQ(status["version"], nullptr);
  EXPECT_TRUE(app.events("app-update-restart-required").empty());
  EXPECT_EQ(app.invoke("app_update_install")["err"], "UPDATE_NOT_READY");
  EXPECT_FALSE(fs::exists(bundle() / "Contents/Resources/notes.txt")) << "the bundle stays";
  EXPECT_TRUE(fs::exists(bundle() / "Contents/MacOS/zorv-cli"));
  EXPECT_EQ(app.finish().code.value_or(-1), 0) << app.stderr_text();
}

// A quit while an update downloads: the download is dropped and the process ends, however
// long the server would take to send the rest; the installed bundle stays as it was.
TEST_F(SelfUpdateE2e, AQuitDuringTheDownloadEndsTheProcess) {
  const std::string bytes = package();
  server.set_package(bytes, /*declare_length=*/true, 1024);
  server.hold_package();
  server.set_manifest(server.manifest_for("1.0.8", keys.sign(bytes)));
  HeadlessApp app(sandbox);

  auto checked = app.invoke("app_update_check", {{"manual", true}});
  ASSERT_EQ(checked["ok"].value("status", ""), "downloading") << checked.dump();
  ASSERT_TRUE(zorv_e2e::wait_until([&] { return !app.events("app-update-progress").empty(); }));

  app.send(Json{{"tray", "tray-quit"}});
  const base::ExitStatus status = app.finish();
  server.release_package();
  EXPECT_EQ(status.code.value_or(-1), 0) << status.describe() << app.stderr_text();
  EXPECT_FALSE(fs::exists(bundle() / "Contents/Resources/notes.txt")) << "the bundle stays";
}

// This build names no public key and the sandbox no settings: updates are not configured. A
// manual check says so in the shell's words; the start-up check is not even planned.
TEST(SelfUpdateUnconfigured, SaysSoAndSkipsTheStartUpCheck) {
  SandboxEnv sandbox;
  HeadlessApp app(sandbox);
  auto checked = app.invoke("app_update_check", {{"manual", true}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(checked["ok"]["status"], "error");
  EXPECT_EQ(checked["ok"]["error"], "这个版本没有配置应用更新（缺少更新公钥）");
  std::string logs;
  for (const auto& entry : fs::directory_iterator(sandbox.app_data_dir() / "logs")) {
    if (auto text = base::read_file(entry.path())) logs += *text;
  }
  EXPECT_NE(logs.find("应用更新：这个版本没有配置应用更新，不做启动检查"), std::string::npos)
      << logs;
  EXPECT_EQ(app.finish().code.value_or(-1), 0) << app.stderr_text();
}

}  // namespace
