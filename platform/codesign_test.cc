/*
 * The tests sign copies of system programs and a small bundle in a sandbox, then compare what the
 * checks report for the file, the running process and the bundle. The signing tests share a
 * fixture that makes a new key pair and installs its public half as the anchor before the test
 * body runs, so a signature verifies only if that pair's private key made it. The launch record
 * test uses no keys: it writes records by hand and lets a forked child without root's rights
 * report its answer through its exit code.
 */
#include "platform/codesign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "sim/testing/sandbox.h"

namespace platform::codesign {
namespace {

namespace fs = std::filesystem;
using zorv_sim::testing::SandboxEnv;

// Folds success into the status value, so one comparison covers both outcomes and `error()` is
// read only from a failed result.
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
  // Doubled spaces, a newline and a bare "=" are accepted between words, while the space inside
  // the quotes stays part of the identifier.
  auto spaced = parse_requirement(
      "anchor  apple generic and identifier \"x y\"\nand certificate leaf[subject.OU]=\"T\"");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->identifier, "x y");
  // The text ending in "or true" holds the full valid form first, so a parser that stopped after
  // the team would accept a wider condition than it reports.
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
  // Signing rewrites the file at its path, so the tests work on a copy and leave the system's
  // program alone.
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
  // The second call meets a file that already has a signature block; everything below checks the
  // twice-signed file.
  ASSERT_TRUE(sign_file(sleeper, "zorv-cli-helper", team, keys.private_pem)) << "re-signing";
  auto info = check_static_code(sleeper, {"zorv-cli-helper", team});
  ASSERT_TRUE(info);
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(info->unique.size(), 64u);

  base::Command command;
  command.argv = {sleeper.string(), "30"};
  auto child = base::Child::spawn(command);
  ASSERT_TRUE(child) << "a signed executable still runs";
  auto guest = guest_code_info(child->pid());
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->unique, info->unique);
  EXPECT_EQ(guest->identifier, "zorv-cli-helper");
  // One requirement has the wrong identifier and the next the wrong team, so each field must be
  // compared by itself.
  EXPECT_EQ(status(check_guest_code(child->pid(), {"org.zorv.client", team})), kErrSecCSReqFailed);
  EXPECT_EQ(status(check_guest_code(child->pid(), {"zorv-cli-helper", "OTHERTEAM1"})),
            kErrSecCSReqFailed);
  (void)child->kill(9);
  (void)child->wait();
  // This has to follow `wait`: a killed but unreaped child is a zombie that still holds its
  // process id.
  EXPECT_EQ(status(guest_code_info(child->pid())), kErrSecCSNoSuchCode);
  EXPECT_FALSE(self_info()) << "the unsigned test binary";
}

TEST_F(CodesignTest, TamperedCodeOrAnotherAnchorFails) {
  const fs::path program = copy_program("/bin/true", "tampered");
  ASSERT_TRUE(sign_file(program, "x", team, keys.private_pem));
  // Flipping one bit of byte 100 alters the hashed code but leaves the appended block whole, so
  // the result is a failed signature and not an unsigned file.
  auto bytes = base::read_file(program);
  ASSERT_TRUE(bytes);
  (*bytes)[100] ^= 1;
  ASSERT_TRUE(base::write_file(program, *bytes, 0755));
  EXPECT_EQ(status(static_code_info(program)), kErrSecCSSignatureFailed);

  const fs::path other = copy_program("/bin/true", "other");
  auto foreign = generate_key_pair();
  ASSERT_TRUE(foreign);
  // The block is well formed and names the expected team, but its key does not belong to the
  // anchor.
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
  // Restores the signed state, so the next failure can come only from the changed file. Its new
  // content has the same length, so only the digest tells the two apart.
  fs::remove(bundle / "Contents/extra");
  ASSERT_TRUE(base::write_file(bundle / "Contents/MacOS/a", "b", 0755));
  EXPECT_EQ(status(check_bundle(bundle)), kErrSecCSBadResource) << "changed file";
}

// A user's process may not look into a root process's executable; it learns the process's code
// identity from the launch record that root wrote, and only from a record that root alone could
// have written and that names this very process by its id and start time.
TEST(LaunchRecord, TellsAUserTheCodeOfARootProcessAndNothingElseDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays root and an ordinary user: run it as root";
  SandboxEnv env;
  const pid_t target = ::getpid();
  const auto start = process_start_time(target);
  ASSERT_TRUE(start);
  ASSERT_TRUE(base::create_dir_with_mode(launch_records_dir(), 0755));
  const fs::path path = launch_records_dir() / (std::to_string(target) + ".json");
  // "abc" is no real hash; finding it in the child's answer shows that the record was the source.
  const base::json good = {{"pid", target},
                           {"start_time", *start},
                           {"identifier", "helper"},
                           {"team", "T"},
                           {"unique", "abc"}};
  struct Case {
    const char* name;
    base::json record;  // null: no record
    mode_t mode;
    uid_t owner;
    bool admitted;
  };
  base::json restarted = good;
  restarted["start_time"] = *start + 1;
  base::json other = good;
  // The file keeps the target's name while the id inside differs, so the name alone must not be
  // enough.
  other["pid"] = target + 1;
  const Case cases[] = {
      {"root's record of this process", good, 0644, 0, true},
      {"no record", nullptr, 0644, 0, false},
      {"a record of an earlier process with the same id", restarted, 0644, 0, false},
      {"a record of another process", other, 0644, 0, false},
      {"a record that others may change", good, 0666, 0, false},
      {"a record the user wrote", good, 0644, zorv_sim::testing::kUserId, false},
  };
  for (const Case& c : cases) {
    // Clears the previous row's record, without which the "no record" row would find one.
    fs::remove(path);
    if (!c.record.is_null()) {
      ASSERT_TRUE(base::write_file(path, c.record.dump(), c.mode));
      // Sets the mode exactly, since a umask of 022 would turn a requested 0666 into 0644 and make
      // that row's record acceptable.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    }
    // The user's side: a child that gave up root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Groups go first, because a process that has given up root's user id may no longer change
      // them. Setting the real, effective and saved ids leaves no way back to root.
      if (::setresgid(zorv_sim::testing::kUserGroup, zorv_sim::testing::kUserGroup,
                      zorv_sim::testing::kUserGroup) != 0 ||
          ::setresuid(zorv_sim::testing::kUserId, zorv_sim::testing::kUserId,
                      zorv_sim::testing::kUserId) != 0) {
        ::_exit(3);
      }
      // Exit codes: 0 for the expected identity, 1 for "no such code", 2 for another error, 3 for
      // failing to give up root, 4 for wrong contents. `_exit` keeps the child from running the
      // parent's test code and destructors.
      const auto info = guest_code_info(target);
      if (info) ::_exit(info->identifier == "helper" && info->unique == "abc" ? 0 : 4);
      ::_exit(info.error() == kErrSecCSNoSuchCode ? 1 : 2);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw)) << c.name;
    // Codes 2, 3 and 4 match neither expected value, so they fail a row whether or not it should
    // be admitted.
    EXPECT_EQ(WEXITSTATUS(raw), c.admitted ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace platform::codesign
