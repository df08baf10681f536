// The helper daemon's registration over the service-management and launchd stand-ins.
#include "tun/privilege.h"

#include <gtest/gtest.h>

#include "platform/service_management.h"
#include "platform/xpc.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/helper_fixture.h"

namespace zorv_tun::privilege {
namespace {

using zorv_sim::testing::SandboxEnv;

// Each test gets its own sandbox with a bundle in it, and the service object keeps no state, so
// what a test sees is decided by the sandbox and its knobs.
class RegistrationTest : public ::testing::Test {
 protected:
  // The identity goes in first: the service reads the plist name from it, and that read stops the
  // process when no record is installed.
  void SetUp() override {
    testing::install_build_identity();
    testing::install_fake_helper_in_bundle(sandbox);
    bundle = (sandbox.root() / "Applications/zorv-cli.app").string();
  }
  // Adds the bundle path to each set of knobs, so a case lists only what differs from a normal
  // system.
  void knobs(base::json extra) {
    extra["bundle"] = bundle;
    sandbox.set_knobs("smappservice", extra);
  }

  SandboxEnv sandbox;
  std::string bundle;
  smappservice::SmAppService service;
};

// Runs each case through status, ensure, repair and unregister in turn. The expected status is the
// one before registration, which is why a pending approval still starts as kNotRegistered.
TEST_F(RegistrationTest, StatusAndErrors) {
  const std::string approval = "需要在「系统设置 › 登录项与扩展」里允许 zorv-cli 的后台助手";
  struct Case {
    const char* name;
    base::json knobs;
    HelperStatus status;
    std::optional<PrivilegeError> ensure;  // nothing: success
  };
  // The detail tells the paths apart. A pending approval has none because the registration call
  // itself succeeded, whereas a refusal carries the system's text. In the last case the call fails
  // with "late", yet the status then reads enabled, so ensure_registered succeeds.
  const Case cases[] = {
      {"no interface",
       {{"unavailable", true}},
       HelperStatus::kUnsupported,
       PrivilegeError{"这台机器上的系统版本不支持后台助手，无法接管全部流量",
                      "SMAppService 需要 macOS 13 或更高", "helper_missing"}},
      {"status outside 0 to 3",
       {{"daemon_status", 7}},
       HelperStatus::kUnsupported,
       PrivilegeError{"这台机器上的系统版本不支持后台助手", std::nullopt, "helper_missing"}},
      {"approval pending",
       {{"requires_approval", true}},
       HelperStatus::kNotRegistered,
       PrivilegeError{approval, std::nullopt, "tun_denied"}},
      {"registration refused",
       {{"daemon_register_error", {{"code", 1}, {"description", "Operation not permitted"}}}},
       HelperStatus::kNotRegistered,
       PrivilegeError{"安装后台助手失败", "Operation not permitted", "helper_install_failed"}},
      {"refused but registered all the same",
       {{"daemon_register_error", {{"description", "late"}, {"still_registers", true}}}},
       HelperStatus::kNotRegistered,
       std::nullopt},
  };
  for (const Case& c : cases) {
    knobs(c.knobs);
    EXPECT_EQ(service.status(), c.status) << c.name;
    auto ensured = service.ensure_registered();
    EXPECT_EQ(ensured.has_value(), !c.ensure.has_value()) << c.name;
    if (!ensured && c.ensure) {
      EXPECT_EQ(ensured.error().message, c.ensure->message) << c.name;
      EXPECT_EQ(ensured.error().detail, c.ensure->detail) << c.name;
      EXPECT_EQ(ensured.error().code, c.ensure->code) << c.name;
    }
    auto repaired = service.repair_registration();
    // Repair shares its first checks with ensure_registered, so a missing interface or a status of
    // 7 must stop it with the same code.
    if (c.ensure && c.ensure->code == "helper_missing") {
      ASSERT_FALSE(repaired) << c.name;
      EXPECT_EQ(repaired.error().code, "helper_missing") << c.name;
    }
    // Also clears what the case registered; the next case shares this sandbox and expects to start
    // unregistered.
    EXPECT_TRUE(service.unregister()) << c.name;
  }
}

TEST_F(RegistrationTest, RegisteredHelperIsSocketActivated) {
  knobs({});
  EXPECT_EQ(service.status(), HelperStatus::kNotRegistered);
  ASSERT_TRUE(service.ensure_registered());
  EXPECT_EQ(service.status(), HelperStatus::kEnabled);
  // Registration alone creates the socket; the null pid below shows that no helper process runs
  // yet.
  EXPECT_TRUE(std::filesystem::exists(platform::xpc::socket_path(testing::kService)));
  const base::json job = sandbox.state("launchd")["domains"]["system"]["com.zorv.cli.helper"];
  EXPECT_EQ(job["program"], "/Applications/zorv-cli.app/Contents/MacOS/zorv-cli-helper");
  EXPECT_TRUE(job["pid"].is_null()) << "started only by a connection";

  ASSERT_TRUE(service.repair_registration()) << "enabled: registers again";
  ASSERT_TRUE(service.unregister());
  EXPECT_EQ(service.status(), HelperStatus::kNotRegistered);
  EXPECT_TRUE(service.unregister()) << "nothing to remove";

  // The status is pinned at 1, so reading it again after the failed call still shows a
  // registration and the error text has to decide: "JobNotFound" counts as removed, "boom" does
  // not.
  knobs({{"daemon_status", 1},
         {"daemon_unregister_error",
          {{"code", 3}, {"description", "Unregister failed: JobNotFound"}}}});
  EXPECT_TRUE(service.unregister()) << "a job launchd does not know is gone";
  knobs(
      {{"daemon_status", 1}, {"daemon_unregister_error", {{"code", 1}, {"description", "boom"}}}});
  auto refused = service.unregister();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "移除后台助手失败");
  // The detail is built as domain, code and description, here with code 1 and "boom".
  EXPECT_EQ(refused.error().detail, "SMAppServiceErrorDomain:1: boom");
}

TEST_F(RegistrationTest, MissingPlistIsNotFound) {
  // Removes the plist after SetUp has placed the bundle, so the bundle exists but has nothing to
  // register.
  std::filesystem::remove(sandbox.root() /
                          "Applications/zorv-cli.app/Contents/Library/LaunchDaemons/"
                          "com.zorv.cli.helper.plist");
  knobs({});
  EXPECT_EQ(service.status(), HelperStatus::kNotFound);
  // kNotFound does not end the attempt early; the registration is tried, fails, and is reported as
  // an install failure.
  auto ensured = service.ensure_registered();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().code, "helper_install_failed");
  EXPECT_EQ(ensured.error().message, "安装后台助手失败");
}

TEST(BundleAndLocation, PathRules) {
  using smappservice::is_app_bundle_path;
  EXPECT_TRUE(is_app_bundle_path("/Applications/zorv-cli.app"));
  EXPECT_TRUE(is_app_bundle_path("/Applications/zorv-cli.app/"));
  EXPECT_FALSE(is_app_bundle_path("/usr/local/bin"));
  // Has the letters but not the dot, so it does not end with ".app".
  EXPECT_FALSE(is_app_bundle_path("app"));
  EXPECT_FALSE(is_app_bundle_path("/x/zorv.APP"));
  EXPECT_EQ(app_location_hint_for("/Applications/zorv-cli.app/Contents/MacOS/zorv-cli"),
            std::nullopt);
  const std::string hint = "把 Zorv 拖到「应用程序」文件夹后，接管全部流量才能用";
  // Shares the leading text "/Applications" but not the path component, so the hint is still
  // given.
  EXPECT_EQ(app_location_hint_for("/ApplicationsOld/zorv-cli.app/Contents/MacOS/zorv-cli"), hint);
  EXPECT_EQ(app_location_hint_for("/Users/me/Downloads/zorv-cli.app/Contents/MacOS/zorv-cli"),
            hint);
}

}  // namespace
}  // namespace zorv_tun::privilege
