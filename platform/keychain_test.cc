/*
 * Runs FileKeychain against real files in a sandbox made anew for each test. The first test
 * follows items through creation, replacement and deletion, using two objects over one file; the
 * second checks injected statuses and a damaged file. Both also look at the file itself, since its
 * mode and its untouched contents are part of what callers rely on.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "sim/testing/sandbox.h"

namespace zorv_platform {
namespace {

TEST(FileKeychain, StoresItemsByServiceAndAccount) {
  zorv_sim::testing::SandboxEnv env;
  auto keychain = FileKeychain::open_default();
  ASSERT_TRUE(keychain.has_value());
  FileKeychain& chain = **keychain;

  // No items file exists yet, and that must read as a missing item and not as an I/O error.
  EXPECT_EQ(chain.find_generic_password("svc", "a").error(), kErrSecItemNotFound);
  EXPECT_EQ(chain.delete_generic_password("svc", "a"), kErrSecItemNotFound);
  ASSERT_EQ(chain.set_generic_password("svc", "a", "first"), kErrSecSuccess);
  // The explicit length 3 keeps the null byte and the "z" after it. JSON text cannot hold the raw
  // 0xff byte, so this value survives only through Base64.
  ASSERT_EQ(chain.set_generic_password("svc", "b", std::string("\xff\x00z", 3)), kErrSecSuccess);
  ASSERT_EQ(chain.set_generic_password("other", "a", "elsewhere"), kErrSecSuccess);
  ASSERT_EQ(chain.set_generic_password("svc", "a", "second"), kErrSecSuccess);

  // A second object over the same file sees the same items (as another process would).
  const auto items = FileKeychain::default_items_path().value();
  EXPECT_TRUE(items.string().starts_with(env.home().string()));
  FileKeychain again(items, env.state_dir() / "knobs/keychain.json");
  EXPECT_EQ(again.find_generic_password("svc", "a").value(), "second");
  EXPECT_EQ(again.find_generic_password("svc", "b").value(), std::string("\xff\x00z", 3));
  EXPECT_EQ(again.find_generic_password("other", "a").value(), "elsewhere");
  EXPECT_EQ(again.delete_generic_password("svc", "a"), kErrSecSuccess);
  // Neither object caches items, so the first one sees the second one's delete.
  EXPECT_EQ(chain.find_generic_password("svc", "a").error(), kErrSecItemNotFound);

  struct stat info {};
  ASSERT_EQ(::stat(items.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileKeychain, InjectedStatusesAndDamage) {
  zorv_sim::testing::SandboxEnv env;
  auto keychain = FileKeychain::open_default();
  ASSERT_TRUE(keychain.has_value());
  FileKeychain& chain = **keychain;
  ASSERT_EQ(chain.set_generic_password("svc", "a", "v"), kErrSecSuccess);

  env.set_knobs("keychain", {{"status", {{"find", kErrSecNotAvailable}, {"*", -25293}}}});
  EXPECT_EQ(chain.find_generic_password("svc", "a").error(), kErrSecNotAvailable);
  EXPECT_EQ(chain.set_generic_password("svc", "a", "w"), -25293);
  EXPECT_EQ(chain.delete_generic_password("svc", "a"), -25293);
  env.set_knobs("keychain", base::json::object());
  // Still "v" and not "w": the injected set and delete returned before reaching the items file.
  EXPECT_EQ(chain.find_generic_password("svc", "a").value(), "v");

  const auto items = FileKeychain::default_items_path().value();
  ASSERT_TRUE(base::write_file(items, "not json"));
  EXPECT_EQ(chain.find_generic_password("svc", "a").error(), kErrSecInvalidKeychain);
  EXPECT_EQ(chain.set_generic_password("svc", "a", "w"), kErrSecInvalidKeychain);
  // The refused set must leave the damaged file as it was, not replace it with a new keychain.
  EXPECT_EQ(base::read_file(items).value(), "not json");

  EXPECT_EQ(status_message(kErrSecInvalidKeychain),
            "The specified keychain is not a valid keychain file.");
  EXPECT_EQ(status_message(12345), "OSStatus 12345");
}

}  // namespace
}  // namespace zorv_platform
