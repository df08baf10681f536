/*
 * Checks where the proxy folder is placed for a set, an empty and an unset HOME, and the order in
 * which the state is assembled. The order is observed from inside the tunnel factory, which looks
 * at the data folder at the moment it is called and counts its calls.
 */
#include "app/shell/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/shell/shell.h"
#include "base/fs.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::state {
namespace {

namespace fs = std::filesystem;

TEST(ProxyDataDir, HomeOrTheDataFolder) {
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/Users/someone", 1);
  EXPECT_EQ(proxy_data_dir("/data"), "/Users/someone/.zorv-cli");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(proxy_data_dir("/data"), ".zorv-cli") << "set to any value, even empty";
  ::unsetenv("HOME");
  EXPECT_EQ(proxy_data_dir("/data"), "/data/.zorv-cli");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(AppStateCreate, BuildsTheTunnelClientOnlyAfterTheProfileStore) {
  zorv_sim::testing::SandboxEnv sandbox;
  tun_identity::install();
  base::Runtime runtime;
  const fs::path data_dir = sandbox.app_data_dir();
  // The nested folder makes the staging folder non-empty, so the check in the factory covers a
  // recursive delete.
  fs::create_directories(data_dir / "staging" / "left-over");
  int built = 0;
  auto make_tunnel = [&] {
    ++built;
    EXPECT_TRUE(fs::is_directory(data_dir / "profiles")) << "the store comes first";
    EXPECT_FALSE(fs::exists(data_dir / "staging")) << "the stale staging folder goes first";
    return make_tunnel_parts(data_dir, runtime);
  };
  auto made =
      AppState::create(data_dir, shell::kIdentifier, "/nowhere/sing-box", make_tunnel, runtime);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(built, 1);
  EXPECT_NE((*made)->tun_session, nullptr);

  // A data folder that cannot be made ends the start before any tunnel client exists.
  const fs::path file = sandbox.root() / "a-file";
  // A regular file stands where a parent folder is needed, so creating the data folder below it
  // fails whatever the user's permissions.
  ASSERT_TRUE(base::write_file(file, "x"));
  EXPECT_FALSE(AppState::create(file / "data", shell::kIdentifier, "/nowhere/sing-box", make_tunnel,
                                runtime));
  // Still 1 from the first start: the failed one returned before it reached the factory.
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace zorv_cli_lib::state
