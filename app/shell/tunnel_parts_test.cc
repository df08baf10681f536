#include "app/shell/tunnel_parts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tun/identity.h"
#include "zorv/build_identity.h"

namespace zorv_cli_lib::tun_identity {
namespace {

// The record's slot is one per process: each case runs in a fresh process of its own (a
// death test in the "threadsafe" style starts this binary afresh for the one test).
class AppIdentityInstaller : public ::testing::Test {
 protected:
  AppIdentityInstaller() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppIdentityInstaller, ASecondCallIsQuiet) {
  EXPECT_EXIT(
      {
        install();
        install();
        const bool ours = zorv_tun::identity::try_identity() &&
                          zorv_tun::identity::team_id() == zorv_build::kProductIdentity.team_id;
        std::exit(ours ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AppIdentityInstaller, ARecordInstalledByOtherCodeStopsTheApplication) {
  EXPECT_EXIT(
      {
        zorv_tun::identity::Identity other = zorv_build::kProductIdentity;
        other.team_id = "ZZZZZZZZZZ";
        (void)zorv_tun::identity::install(other);
        install();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "zorv-tun: 身份只能注入一次");
}

}  // namespace
}  // namespace zorv_cli_lib::tun_identity
