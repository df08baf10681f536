#include "app/shell/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorv_cli_lib::state {
namespace {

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

}  // namespace
}  // namespace zorv_cli_lib::state
