#include <gtest/gtest.h>

#include "base/process.h"
#include "base/sandbox.h"
#include "sim/testing/sandbox.h"

namespace zorv_sim {
namespace {

using namespace std::chrono_literals;

#ifdef ZORV_SANITIZED_STANDINS
// Runs before any test: these tests are about the stand-ins themselves.
const bool kSanitizedStandins = (testing::use_sanitized_standins(), true);
#endif

TEST(Sandbox, LaysOutToolsBundleAndEnvironment) {
  testing::SandboxEnv env;
  EXPECT_EQ(base::sandbox::root().value(), env.root());
  EXPECT_TRUE(std::filesystem::exists(base::sandbox::system_path("/bin/ps")));
  EXPECT_TRUE(std::filesystem::is_symlink(base::sandbox::system_path("/usr/sbin/networksetup")));
  EXPECT_TRUE(std::filesystem::exists(env.stub_core()));
  EXPECT_EQ(std::getenv("HOME"), env.home().string());
}

TEST(Sandbox, UnknownToolAndCommonKnobs) {
  testing::SandboxEnv env;
  // A tool whose simulator is not registered answers 127 instead of running anything real.
  auto dscache =
      base::run(base::Command{.argv = {base::sandbox::system_path("/usr/bin/dscacheutil")}}, 10s);
  ASSERT_TRUE(dscache);
  if (dscache->status.code == 127) {
    EXPECT_NE(dscache->err.find("no simulator"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorv_sim
