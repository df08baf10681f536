#include "tun/identity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "zorv/build_identity.h"

namespace zorv_tun::identity {
namespace {

// The slot is one per process and other tests of this binary fill it, so each case runs in a
// process of its own: a death test in the "threadsafe" style starts this binary afresh for
// the one test. A failed check names itself on standard error and exits with status 1.
class IdentityRecord : public ::testing::Test {
 protected:
  IdentityRecord() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void fail_with(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

TEST_F(IdentityRecord, InstallsOnceAndRefusesASecondRecord) {
  EXPECT_EXIT(
      {
        if (try_identity()) fail_with("installed before install");
        if (!install(zorv_build::kProductIdentity)) fail_with("the first install was refused");
        Identity other = zorv_build::kProductIdentity;
        other.team_id = "ZZZZZZZZZZ";
        other.mach_service_name = "com.other.helper";
        auto second = install(other);
        if (second) fail_with("a second install was taken");
        if (AlreadyInstalled::kDebugText != "AlreadyInstalled") fail_with("debug text");
        if (team_id() != zorv_build::kProductIdentity.team_id) fail_with("team replaced");
        if (installed().mach_service_name != "com.zorv.cli.helper") fail_with("record replaced");
        if (try_identity()->helper_version != "1.0.7") fail_with("try_identity");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IdentityRecord, AReadBeforeInstallStopsTheProcess) {
  EXPECT_EXIT(
      {
        if (try_identity()) fail_with("installed before install");
        (void)team_id();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT),
      "zorv-tun: Identity 尚未注入。每个二进制都必须在任何 TUN/身份访问之前调用 "
      "zorv_tun::install\\(\\.\\.\\.\\)");
}

}  // namespace
}  // namespace zorv_tun::identity
