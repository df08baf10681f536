#include "platform/codesign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "sim/testing/sandbox.h"

namespace platform::codesign {
namespace {

namespace fs = std::filesystem;
using zorv_sim::testing::SandboxEnv;

template <typename T>
OSStatus status(const CsResult<T>& result) {
  return result ? kErrSecSuccess : result.error();
}

TEST(Requirement, OnlyTheOneFormIsRead) {
  auto parsed = parse_requirement(requirement_text("org.zorv.client", "ABCDE12345"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identifier, "org.zorv.client");
  EXPECT_EQ(parsed->team_id, "ABCDE12345");
  EXPECT_EQ(requirement_text("a", "T"),
            "anchor apple generic and identifier \"a\" and certificate leaf[subject.OU] = \"T\"");
  auto spaced = parse_requirement(
      "anchor  apple generic and identifier \"x y\"\nand certificate leaf[subject.OU]=\"T\"");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->identifier, "x y");
  for (const char* bad : {"", "anchor apple", "identifier \"x\"",
                          "anchor apple generic and identifier x and certificate "
                          "leaf[subject.OU] = \"T\"",
                          "anchor apple generic and identifier \"x\" and certificate "
                          "leaf[subject.CN] = \"T\"",
                          "anchor apple generic and identifier \"x\" and certificate "
                          "leaf[subject.OU] = \"T\" or true",
                          "anchor apple generic and identifier \"x"}) {
    EXPECT_EQ(status(parse_requirement(bad)), kErrSecCSReqInvalid) << bad;
  }
}

class CodesignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = generate_key_pair();
    ASSERT_TRUE(pair);
    keys = *pair;
    team = team_for_public_key(keys.public_pem);
    fs::create_directories(anchor_path().parent_path());
    ASSERT_TRUE(base::write_file(anchor_path(), keys.public_pem, 0644));
  }
  fs::path copy_program(const char* from, const char* name) {
    fs::path to = sandbox.root() / "tmp" / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

  SandboxEnv sandbox;
  KeyPair keys;
  std::string team;
};

TEST_F(CodesignTest, FileProcessAndSelfAgree) {
  EXPECT_EQ(team.size(), 10u);
  const fs::path sleeper = copy_program("/bin/sleep", "sleeper");
  EXPECT_EQ(status(static_code_info(sleeper)), kErrSecCSUnsigned);
  ASSERT_TRUE(sign_file(sleeper, "zorv-cli-helper", team, keys.private_pem));
  ASSERT_TRUE(sign_file(sleeper, "zorv-cli-helper", team, keys.private_pem)) << "re-signing";
  auto info = check_static_code(sleeper, {"zorv-cli-helper", team});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->unique.size(), 64u);

  base::Command command;
  command.argv = {sleeper.string(), "30"};
  auto child = base::Child::spawn(command);
  ASSERT_TRUE(child) << "a signed executable still runs";
  auto guest = guest_code_info(child->pid());
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->unique, info->unique);
  EXPECT_EQ(guest->identifier, "zorv-cli-helper");
  EXPECT_EQ(status(check_guest_code(child->pid(), {"org.zorv.client", team})), kErrSecCSReqFailed);
  EXPECT_EQ(status(check_guest_code(child->pid(), {"zorv-cli-helper", "OTHERTEAM1"})),
            kErrSecCSReqFailed);
  (void)child->kill(9);
  (void)child->wait();
  EXPECT_EQ(status(guest_code_info(child->pid())), kErrSecCSNoSuchCode);
  EXPECT_FALSE(self_info()) << "the unsigned test binary";
}

TEST_F(CodesignTest, TamperedCodeOrAnotherAnchorFails) {
  const fs::path program = copy_program("/bin/true", "tampered");
  ASSERT_TRUE(sign_file(program, "x", team, keys.private_pem));
  auto bytes = base::read_file(program);
  ASSERT_TRUE(bytes);
  (*bytes)[100] ^= 1;
  ASSERT_TRUE(base::write_file(program, *bytes, 0755));
  EXPECT_EQ(status(static_code_info(program)), kErrSecCSSignatureFailed);

  const fs::path other = copy_program("/bin/true", "other");
  auto foreign = generate_key_pair();
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(sign_file(other, "x", team, foreign->private_pem));
  EXPECT_EQ(status(static_code_info(other)), kErrSecCSSignatureFailed);
  EXPECT_EQ(status(static_code_info(sandbox.root() / "missing")), kErrSecCSStaticCodeNotFound);
}

TEST_F(CodesignTest, BundleListsEveryFile) {
  const fs::path bundle = sandbox.root() / "tmp/Test.app";
  fs::create_directories(bundle / "Contents/MacOS");
  ASSERT_TRUE(base::write_file(bundle / "Contents/MacOS/a", "a", 0755));
  ASSERT_TRUE(base::write_file(bundle / "Contents/Info.plist", "<plist/>", 0644));
  EXPECT_EQ(status(check_bundle(bundle)), kErrSecCSUnsigned);
  ASSERT_TRUE(sign_bundle(bundle, keys.private_pem));
  EXPECT_TRUE(check_bundle(bundle));
  ASSERT_TRUE(base::write_file(bundle / "Contents/extra", "x", 0644));
  EXPECT_EQ(status(check_bundle(bundle)), kErrSecCSBadResource) << "unlisted file";
  fs::remove(bundle / "Contents/extra");
  ASSERT_TRUE(base::write_file(bundle / "Contents/MacOS/a", "b", 0755));
  EXPECT_EQ(status(check_bundle(bundle)), kErrSecCSBadResource) << "changed file";
}

}  // namespace
}  // namespace platform::codesign
