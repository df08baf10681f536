// The helper updater against the scripted helper program that the launchd stand-in starts on
// the service socket, with the administrator prompt of the osascript stand-in.
#include "tun/helper_update.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "sim/testing/sandbox.h"
#include "tun/backend_macos.h"
#include "tun/identity.h"
#include "tun/privilege.h"
#include "tun/testing/helper_fixture.h"

namespace zorv_tun::helper_update {
namespace {

using namespace std::chrono_literals;
using zorv_sim::testing::SandboxEnv;

TEST(CdhashEq, TrimsAndIgnoresCase) {
  EXPECT_TRUE(cdhash_eq("abcDEF", " ABCdef\n"));
  EXPECT_FALSE(cdhash_eq("", ""));
  EXPECT_FALSE(cdhash_eq("abc", "abcd"));
  EXPECT_EQ(macos::applescript_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_build_identity();
    testing::install_fake_helper_in_bundle(sandbox);
    registration = privilege::select();
    ASSERT_TRUE(registration->ensure_registered());
    backend = std::make_shared<backend::macos::MacXpcBackend>(registration);
    updater = make_updater(true);
  }
  std::shared_ptr<HelperUpdater> make_updater(bool bundled) {
    HelperUpdater::Options options;
    options.helper_path = testing::bundle_helper_path(sandbox);
    options.in_app_bundle = bundled;
    options.restart_wait = 15s;
    options.restart_poll = 200ms;
    return std::make_shared<HelperUpdater>(backend, options);
  }
  // A new helper build in the bundle: other code bytes, so another code hash.
  void ship_new_helper() {
    const auto path = testing::bundle_helper_path(sandbox);
    auto bytes = base::read_file(path);
    ASSERT_TRUE(bytes);
    const auto at = bytes->rfind("{\"code_sha256\"");
    ASSERT_NE(at, std::string::npos);
    const auto temp = path.string() + ".new";
    ASSERT_TRUE(base::write_file(temp, bytes->substr(0, at) + "\n", 0755));
    testing::sign_copy(temp, "zorv-cli-helper", std::string(zorv_tun::identity::team_id()));
    std::filesystem::rename(temp, path);
  }
  base::json prompts() { return sandbox.state("osascript")["prompts"]; }
  int calls(const std::string& method) {
    int n = 0;
    const base::json state = sandbox.state("fake-helper");
    if (!state.is_object() || !state.contains("calls")) return 0;
    for (const auto& call : state["calls"]) n += call == method;
    return n;
  }
  void script_restart(base::json reply) {
    sandbox.set_knobs("fake-helper", {{"methods", {{"restart", {{"reply", reply}}}}}});
  }

  SandboxEnv sandbox;
  std::shared_ptr<privilege::Registration> registration;
  std::shared_ptr<backend::TunBackend> backend;
  std::shared_ptr<HelperUpdater> updater;
};

TEST_F(UpdaterTest, AStaleOlderHelperIsRestartedThroughTheAdministratorPrompt) {
  EXPECT_EQ(updater->info().state, 0) << "the helper launchd starts is the bundle's";
  ship_new_helper();
  const HelperInfo stale = updater->info();
  EXPECT_EQ(stale.state, 2);
  EXPECT_TRUE(stale.stale);
  // An older helper does not know "restart".
  script_restart({{"ok", false}, {"code", "bad_request"}, {"message", "未知方法：restart"}});
  EXPECT_EQ(updater->ensure_current_for_connect(), std::nullopt);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["outcome"], "accepted");
  EXPECT_EQ(prompts()[0]["label"], "com.zorv.cli.helper");
  EXPECT_EQ(updater->info().state, 0) << "the new build runs";
  EXPECT_TRUE(updater->has_presence());
  EXPECT_FALSE(updater->flags().failed);
}

TEST_F(UpdaterTest, ACancelledPromptIsAskedOncePerRun) {
  ASSERT_EQ(updater->info().state, 0) << "the older build runs";
  ship_new_helper();
  script_restart({{"ok", false}, {"code", "bad_request"}, {"message", "未知方法：restart"}});
  sandbox.set_knobs("osascript", {{"cancel", true}});
  for (int i = 0; i < 2; ++i) {
    auto refusal = updater->ensure_current_for_connect();
    ASSERT_TRUE(refusal) << i;
    EXPECT_EQ(refusal->kind, "helper_admin_cancelled") << i;
    EXPECT_EQ(refusal->message, "这次没有授权换新后台组件，可以再试一次。代理模式与直连仍可用。");
  }
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["outcome"], "cancelled");
  EXPECT_TRUE(updater->flags().admin_required);
}

TEST_F(UpdaterTest, RestartRefusalsAndBoundedWaits) {
  ASSERT_EQ(updater->info().state, 0) << "the older build runs";
  ship_new_helper();
  script_restart({{"ok", false}, {"code", "precondition_failed"}, {"message", "正在启动连接"}});
  auto busy = updater->ensure_current_for_connect();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, "helper_busy");

  // The restart is accepted but the helper never becomes current: the wait ends.
  script_restart({{"ok", true}});
  HelperUpdater::Options options;
  options.helper_path = testing::bundle_helper_path(sandbox);
  options.in_app_bundle = true;
  options.restart_wait = 1s;
  options.restart_poll = 200ms;
  auto impatient = std::make_shared<HelperUpdater>(backend, options);
  auto failed = impatient->ensure_current_for_connect();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, "helper_start_failed");
  EXPECT_EQ(failed->message,
            "后台组件换新后没有启动起来，暂时不能接管全部流量。代理模式与直连仍可用。");
  EXPECT_TRUE(prompts().is_null()) << "no prompt for a helper that knows restart";
}

TEST_F(UpdaterTest, PresenceLeaseIsTakenAndRenewed) {
  updater->ensure_presence();
  ASSERT_TRUE(updater->has_presence());
  EXPECT_TRUE(testing::eventually([&] { return sandbox.state("fake-helper")["leases"] == 1; }));
  EXPECT_TRUE(updater->renew_presence());
  EXPECT_EQ(calls("lease"), 2);
  EXPECT_TRUE(testing::eventually([&] { return sandbox.state("fake-helper")["leases"] == 1; }))
      << "the old lease ends once the new one is held";
}

TEST_F(UpdaterTest, AnUnbundledBuildIsRefusedBeforeAnyRequest) {
  auto unbundled = make_updater(false);
  auto refusal = unbundled->ensure_current_for_connect();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, "dev_unbundled");
  EXPECT_EQ(calls("status"), 0);

  std::filesystem::remove(testing::bundle_helper_path(sandbox));
  auto missing = updater->ensure_current_for_connect();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, "helper_file_invalid");
}

}  // namespace
}  // namespace zorv_tun::helper_update
