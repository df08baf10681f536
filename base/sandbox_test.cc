/*
 * Drives the path mapping through the environment variable, which each test sets for itself and
 * leaves changed for whatever runs next in the process.
 */
#include "base/sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/temp_dir.h"

namespace base::sandbox {
namespace {

TEST(Sandbox, RefusesUnsetRelativeAndSlash) {
  struct Case {
    const char* value;
    const char* why;
  } cases[] = {{nullptr, "not set"},
               {"relative/dir", "absolute"},
               {"/", "must not be"},
               {"/nonexistent-zorv-root", "not a folder"}};
  for (const auto& c : cases) {
    // Null stands for an unset variable, since setenv needs a string.
    if (c.value) {
      ::setenv("ZORV_SANDBOX_ROOT", c.value, 1);
    } else {
      ::unsetenv("ZORV_SANDBOX_ROOT");
    }
    auto checked = check_root();
    ASSERT_FALSE(checked) << (c.value ? c.value : "(unset)");
    // Each fragment belongs to a different check in root, so a refusal for the wrong reason fails
    // too.
    EXPECT_NE(checked.error().message.find(c.why), std::string::npos) << checked.error().message;
  }
}

TEST(Sandbox, MapsSystemPathsBothWays) {
  const TempDir folder("zorv-root-");
  const std::filesystem::path& root = folder.path();
  ASSERT_FALSE(root.empty());
  ::setenv("ZORV_SANDBOX_ROOT", root.c_str(), 1);
  EXPECT_EQ(system_path("/usr/sbin/networksetup"), root / "usr/sbin/networksetup");
  EXPECT_EQ(system_path("/Library/Application Support/zorv-cli"),
            root / "Library/Application Support/zorv-cli");
  EXPECT_EQ(mac_path(root / "Applications/zorv-cli.app/Contents/MacOS/zorv-cli"),
            "/Applications/zorv-cli.app/Contents/MacOS/zorv-cli");
  EXPECT_EQ(mac_path("/home/someone/file"), "/home/someone/file");
  // This path begins with the root's text but lies in a sibling folder, so a plain prefix
  // comparison would map it wrongly.
  EXPECT_EQ(mac_path(root.string() + "-other/x"), root.string() + "-other/x");
}

}  // namespace
}  // namespace base::sandbox
