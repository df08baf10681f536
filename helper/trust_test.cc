/*
 * Builds folders, files and links in a sandbox and checks which of them the trust functions accept
 * and with which text they refuse the rest. The fixture maps macOS paths into the sandbox, while
 * the expected texts show plain macOS paths such as /Library2/x. Several tests expect uid 0 as
 * owner and one gives a folder to another user, so the binary has to run with root's rights.
 */
#include "helper/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "helper/identity_install.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::trust {
namespace {

namespace fs = std::filesystem;

// Every helper test binary reads the identity record; install it before any test runs.
const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

class TrustTest : public ::testing::Test {
 protected:
  // relative_path() takes off the leading slash. Without it the absolute right-hand side would
  // replace the sandbox root, and the tests would work on the real /Library.
  fs::path at(const char* mac) { return sandbox.root() / fs::path(mac).relative_path(); }
  // The mode is set afterwards because create_directories() is subject to the umask. Only the last
  // folder gets it; parents created on the way keep their default mode.
  void make_dir(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
  }
  // Creating the file through a stream gives no say over its mode, so the exact bits, setuid
  // included, are set once the text is written.
  void write(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  zorv_sim::testing::SandboxEnv sandbox;
};

TEST_F(TrustTest, ChainFromLibrary) {
  const fs::path library = at("/Library");
  const fs::path support = at("/Library/Application Support/zorv-cli");
  // Sets the mode of "runtime" alone; the three folders above it are brought to 0755 one by one
  // below. Its 0700 passes too, since only write permission for group and others counts.
  make_dir(support / "runtime", 0700);
  ::chmod(library.c_str(), 0755);
  ::chmod((library / "Application Support").c_str(), 0755);
  ::chmod(support.c_str(), 0755);

  EXPECT_TRUE(verify_chain_from(library, library, 0)) << "the root alone";
  EXPECT_TRUE(verify_chain_from(library, support / "runtime", 0));

  // Only the root is relative here, which is enough to be refused.
  auto relative = verify_chain_from("Library", support, 0);
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().text.starts_with("必须是绝对路径：")) << relative.error().text;

  // "/Library2" begins with the same characters as "/Library" but is a different component, so a
  // plain string comparison would get this wrong.
  make_dir(at("/Library2/x"), 0755);
  auto outside = verify_chain_from(library, at("/Library2/x"), 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "/Library2/x 不在 /Library 之下");

  ::chmod((library / "Application Support").c_str(), 0775);
  // The widened folder lies between the root and the target, and the error must name that folder
  // and not the target.
  auto writable = verify_chain_from(library, support, 0);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().text, "group/other 有写权限：/Library/Application Support");
  ::chmod((library / "Application Support").c_str(), 0755);

  ASSERT_EQ(::chown((support / "runtime").c_str(), 501, 20), 0);
  auto owner = verify_chain_from(library, support / "runtime", 0);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().text,
            "属主不对（uid 501，应为 0）：/Library/Application Support/zorv-cli/runtime");

  const fs::path linked = at("/Library/Application Support/linked");
  // The link leads to a folder that passes by itself, so the refusal can only come from the link.
  fs::create_directory_symlink(support, linked);
  auto symlink = verify_chain_from(library, linked, 0);
  ASSERT_FALSE(symlink);
  EXPECT_EQ(symlink.error().kind, TrustError::Kind::kSymlink);
  EXPECT_EQ(symlink.error().text, "是软链接，拒绝使用：/Library/Application Support/linked");
}

TEST_F(TrustTest, VerifyFileTable) {
  const fs::path dir = at("/Library/files");
  make_dir(dir, 0755);
  write(dir / "core", "core bytes", 0755);
  const std::string digest = base::sha256_hex("core bytes");
  write(dir / "wide", "x", 0775);
  write(dir / "setuid", "x", 04755);
  // Points at "core", which passes when named directly; through the link it must fail.
  fs::create_symlink(dir / "core", dir / "link");

  EXPECT_TRUE(verify_file(dir / "core", 0, 0755, digest));
  EXPECT_TRUE(verify_file(dir / "setuid", 0, 0755, std::nullopt)) << "only the low nine bits";

  // The rows share the same expected owner and mode (uid 0, 0755), so a row only states what
  // differs and the exact text it must produce. The name identifies a failing row.
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> digest;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"mode", dir / "wide", std::nullopt, "权限位不对（775，应为 755）：/Library/files/wide"},
      {"symlink", dir / "link", std::nullopt, "是软链接，拒绝使用：/Library/files/link"},
      {"folder", dir, std::nullopt, "不是普通文件：/Library/files"},
      {"missing", dir / "none", std::nullopt, "路径不存在：/Library/files/none"},
      {"content", dir / "core", base::sha256_hex("other"), "内容哈希不匹配：/Library/files/core"},
  };
  for (const Case& c : cases) {
    auto result = verify_file(c.path, 0, 0755, c.digest);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.text) << c.name;
  }
}

TEST(TrustDigest, HashAndFullSha) {
  const std::string digest = base::sha256_hex("abc");
  std::string upper = digest;
  // Changes a to f and leaves the digits alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(hash_matches("abc", upper));
  // A digest that lacks its first digit must not match; there is no partial comparison.
  EXPECT_FALSE(hash_matches("abc", digest.substr(1)));
  EXPECT_TRUE(is_full_sha256(upper));
  // The right length with one wrong character, then only right characters with one too few, so
  // both conditions are tested apart.
  EXPECT_FALSE(is_full_sha256(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_full_sha256(std::string(63, 'a')));
}

TEST_F(TrustTest, BundleMustLieUnderApplications) {
  const fs::path apps = at("/Applications");
  const fs::path app = apps / "zorv-cli.app";
  // The sandbox already contains this bundle; the test does not create it.
  EXPECT_TRUE(verify_bundle(app, apps));

  // Reached through a symbolic link to /Applications: compared after canonicalisation.
  fs::create_directory_symlink(apps, at("/Apps"));
  EXPECT_TRUE(verify_bundle(at("/Apps/zorv-cli.app"), apps));

  const fs::path image = at("/Volumes/zorv/zorv-cli.app");
  // Gives the image the folders and modes that the plain-folder checks ask for, so only its
  // location is left to be refused.
  make_dir(image / "Contents/Resources", 0755);
  auto outside = verify_bundle(image, apps);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "App 不在 /Applications 下：/Volumes/zorv/zorv-cli.app");

  // The folder is moved aside and linked back under its old name. The contents stay reachable as
  // before, so the check has to notice the link itself.
  fs::rename(app / "Contents/Resources", app / "Contents/Resources.real");
  fs::create_directory_symlink(app / "Contents/Resources.real", app / "Contents/Resources");
  auto linked = verify_bundle(app, apps);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, TrustError::Kind::kSymlink);
}

}  // namespace
}  // namespace zorv_tun::trust
