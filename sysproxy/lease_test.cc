/*
 * Runs the lease functions on real files in a fresh temporary folder for each test. The tests
 * cover the file form, the reader's refusals, the folder and file modes, planted links and the
 * lock. Where a second user or process is needed, a test forks; the child makes no gtest
 * assertions but reports through its exit status or a pipe and leaves with _exit, so it never
 * returns into the test runner.
 */
#include "sysproxy/lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/testing/temp_dir.h"

namespace zorv_cli_lib::proxy::lease {
namespace {

namespace fs = std::filesystem;

class LeaseTest : public ::testing::Test {
 protected:
  // Neither `dir` nor its parent exists yet, so a test that starts with a write or a lock also
  // covers creating them.
  void SetUp() override {
    ASSERT_FALSE(m_tmp.empty());
    dir = m_tmp / "home" / ".zorv-cli";
  }

  // Must stay declared before m_tmp, which is bound to its path: members are initialized in order
  // of declaration.
  base::TempDir m_folder{"zorv-lease-"};
  const fs::path& m_tmp = m_folder.path();
  fs::path dir;
};

// 07777 drops the file type and keeps the set-id and sticky bits, so a stray one of those fails
// the comparison too.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(LeaseTest, WrittenLeaseReadsBackWithItsFileForm) {
  const base::json payload = {{"services", base::json::array()}};
  const auto lease = ProxyLease::make("macos", "127.0.0.1:17890", payload);
  EXPECT_EQ(lease.schema, 1u);
  EXPECT_TRUE(std::regex_match(lease.lease_id, std::regex("[0-9a-f]{32}"))) << lease.lease_id;
  EXPECT_EQ(lease.owner.started_at, lease.created_at);
  EXPECT_EQ(lease.owner.pid, static_cast<std::uint32_t>(::getpid()));

  const auto path = dir / kLeaseFile;
  ASSERT_TRUE(write_lease(path, lease));
  auto read = read_lease(path);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  // Compares every member, including the payload and the owner.
  EXPECT_EQ(**read, lease);

  const std::string text = base::read_file(path).value();
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"lease_id\": \"")) << text;
  EXPECT_EQ(text.back(), '}');
  const auto order = {"\"schema\"",  "\"lease_id\"",  "\"platform\"", "\"endpoint\"",
                      "\"payload\"", "\"owner\"",     "\"pid\"",      "\"started_at\"",
                      "\"exe\"",     "\"created_at\""};
  std::size_t at = 0;
  for (const char* key : order) {
    // Each search starts where the last key was found, so a key that comes too early in the file
    // is missed and the test fails. The owner's keys are therefore listed between "owner" and
    // "created_at".
    const auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u) << "a data folder made here is private";
  // No dot-named leftover of the write may stay beside the lease.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(LeaseTest, LeaseIdKeepsLeadingZeros) {
  // The first digit is zero in one id of 16 on average, so 64 ids contain such a case with a
  // chance of about 98% (1 - (15/16)^64).
  for (int i = 0; i < 64; ++i) EXPECT_EQ(new_lease_id().size(), 32u);
}

TEST_F(LeaseTest, ReadingRules) {
  const auto path = dir / kLeaseFile;
  EXPECT_FALSE(read_lease(path).value()) << "a missing file is no lease";

  // The empty payload is written as {}, which the patterns below replace with damaged backups.
  const std::string good =
      serialize(ProxyLease::make("macos", "127.0.0.1:1", base::json::object())).value();
  ASSERT_TRUE(write_atomic_private(path, good + "\n  "));
  EXPECT_TRUE(read_lease(path).value()) << "trailing white space and an empty payload are fine";

  // Goes through the sorted type, so the members come out in another order as well; the reader
  // does not depend on the order.
  auto without = [&](const char* key) {
    auto value = base::json::parse(good);
    value.erase(key);
    return value.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    // An empty part is found in any message, so those cases check only the error kind.
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"empty file", "", ""},
      {"no owner", without("owner"), "missing field `owner`"},
      {"schema as text", std::regex_replace(good, std::regex("\"schema\": 1"), "\"schema\": \"1\""),
       "schema: expected an unsigned 32-bit integer"},
      {"negative pid", std::regex_replace(good, std::regex("\"pid\": [0-9]+"), "\"pid\": -4"),
       "owner.pid: expected an unsigned 32-bit integer, found -4"},
      {"duplicate key",
       std::regex_replace(good, std::regex("\"schema\": 1,"), "\"schema\": 1, \"schema\": 1,"),
       "duplicate field `schema`"},
      {"owner not an object",
       std::regex_replace(good, std::regex("\"owner\": \\{"), "\"owner\": [0], \"x\": {"),
       "expected struct LeaseOwner"},
      {"text after the value", good + " {}", ""},
      {"not an object", "[1]", "expected struct ProxyLease"},
      {"duplicate key inside the backup",
       std::regex_replace(good, std::regex("\"payload\": \\{\\}"),
                          "\"payload\": {\"a\": 1, \"a\": 2}"),
       "payload: duplicate field `a`"},
      // A backup nested this deep overflowed the stack of whoever read the lease (the guard,
      // and the start-up recovery at every launch).
      {"deeply nested backup",
       std::regex_replace(good, std::regex("\"payload\": \\{\\}"),
                          "\"payload\": " + std::string(100000, '[') + std::string(100000, ']')),
       "nesting deeper than 512 levels at line 6, column "},
      {"NUL after the lease", good + std::string(1, '\0') + "{", "NUL byte at line"},
      {"larger than any record", good + std::string(base::kMaxRecordBytes, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    // The writer does not look at the content, so damaged text can be stored; each case replaces
    // the file of the one before.
    ASSERT_TRUE(write_atomic_private(path, c.text)) << c.name;
    auto read = read_lease(path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, base::ErrorKind::kInvalidData) << c.name;
    EXPECT_NE(read.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << read.error().message;
  }
}

TEST_F(LeaseTest, FailedRenameLeavesNoTemporaryFile) {
  // A file cannot be renamed over a folder, so the write fails at its last step, when a temporary
  // file could be left behind.
  fs::create_directories(dir / kLeaseFile / "occupied");  // a folder where the file should be
  auto written = write_atomic_private(dir / kLeaseFile, "x");
  ASSERT_FALSE(written);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), kLeaseFile) << entry.path();
  }
}

TEST_F(LeaseTest, PlantedFolderOrLeaseIsRefused) {
  fs::create_directories(m_tmp / "elsewhere");
  fs::create_directories(dir.parent_path());
  // The target is a proper folder of this user, so only the link itself can be the ground for the
  // refusal.
  fs::create_directory_symlink(m_tmp / "elsewhere", dir);
  auto written = write_lease(dir / kLeaseFile, ProxyLease::make("macos", "e", {}));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("symbolic link"), std::string::npos);
  EXPECT_FALSE(FileLock::try_exclusive(dir / kLockFile));
  // Removes the link, not its target, to make room for a real folder.
  fs::remove(dir);

  fs::create_directories(dir);
  const std::string good = serialize(ProxyLease::make("macos", "e", {})).value();
  // The target holds a valid lease: a reader that followed the link would succeed.
  ASSERT_TRUE(base::write_file(m_tmp / "elsewhere" / "lease", good));
  fs::create_symlink(m_tmp / "elsewhere" / "lease", dir / kLeaseFile);
  auto read = read_lease(dir / kLeaseFile);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("symbolic link"), std::string::npos);

  // This link dangles. An open with O_CREAT that followed it would create the target, which the
  // last check would see.
  fs::create_symlink(m_tmp / "elsewhere" / "lock", dir / kLockFile);
  EXPECT_FALSE(FileLock::try_exclusive(dir / kLockFile));
  EXPECT_FALSE(fs::exists(m_tmp / "elsewhere" / "lock")) << "the link is not followed";
}

// A folder of ours that an earlier run left open to others (made with 0777 before a umask of
// 002 or 0, say): another local user in it could unlink the lock file that the application
// holds, so that the guard's probe takes a fresh lock and restores the settings under the
// running application, or delete the lease, the one copy of the user's backup. Writing the
// lease or taking the lock makes the folder private again first.
TEST_F(LeaseTest, AFolderLeftOpenToOthersIsMadePrivateBeforeUse) {
  // Only root can take on another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "plays another user: run it as root";
  constexpr uid_t kStranger = 65533;
  // The stranger can reach the folder, as it can reach a home folder on a real machine.
  fs::create_directories(dir);
  // Without search permission on the outer folders the stranger would fail there, and the test
  // would pass without proving anything about `dir`. The modes are set explicitly because the
  // umask could have narrowed them.
  fs::permissions(m_tmp, fs::perms(0755));
  fs::permissions(dir.parent_path(), fs::perms(0755));
  fs::permissions(dir, fs::perms(0777));

  const auto lock_path = dir / kLockFile;
  const auto lease_path = dir / kLeaseFile;
  // `held` lives to the end of the test, so the later probe meets a lock that is still in use.
  auto held = FileLock::try_exclusive(lock_path);
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(write_lease(lease_path, ProxyLease::make("macos", "127.0.0.1:17890", {})));
  EXPECT_EQ(mode_of(dir), 0700u);

  // The stranger tries to unlink each file and to put one of its own in the folder; the exit
  // status has a bit for each step that went through.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. 64 lies outside the step bits, whose sum is at most 7.
    if (::setresgid(kStranger, kStranger, kStranger) != 0 ||
        ::setresuid(kStranger, kStranger, kStranger) != 0) {
      ::_exit(64);
    }
    int done = 0;
    if (::unlink(lock_path.c_str()) == 0) done |= 1;
    if (::unlink(lease_path.c_str()) == 0) done |= 2;
    // O_EXCL makes success mean that the stranger itself created the file.
    const int planted = ::open((dir / "planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (planted >= 0) done |= 4;
    ::_exit(done);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A status of 3, for example, would mean that both files were unlinked and nothing was planted.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 0: lock unlinked, bit 1: lease unlinked, bit 2: "
                                       "file planted";

  // The lock is still the one the application holds, and the backup is still there.
  auto second = FileLock::try_exclusive(lock_path);
  // The probe must succeed and come back empty. Had the lock file been unlinked, it would create a
  // new one and get the lock.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a probe took a second lock while the first holder runs";
  auto read = read_lease(lease_path);
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read);
}

TEST_F(LeaseTest, RemoveIfExists) {
  // Here even the folder is missing, which counts as nothing to remove.
  EXPECT_TRUE(remove_if_exists(dir / kLeaseFile));
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(remove_if_exists(dir / "folder"));
}

TEST_F(LeaseTest, LockFileIsCreatedPrivateAndNotTruncated) {
  const auto path = dir / kLockFile;
  {
    // The lock ends with this block; otherwise the next attempt on the same path would find it
    // held.
    auto lock = FileLock::try_exclusive(path);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  ASSERT_TRUE(base::write_file(path, "keep", 0644));
  auto lock = FileLock::try_exclusive(path);
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(mode_of(path), 0600u);
  // An open that truncated the file would have left it empty.
  EXPECT_EQ(base::read_file(path).value(), "keep");
  // A flock belongs to the open file, not to the process, so a second open conflicts even here.
  // Per-process fcntl record locks would let it through.
  auto second = FileLock::try_exclusive(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second descriptor in the same process cannot take it";
}

TEST_F(LeaseTest, LockHeldByAnotherProcessIsNoneUntilItEnds) {
  const auto path = dir / kLockFile;
  // `ready` tells the parent that the child has tried the lock; `release` keeps the child alive
  // until the parent closes its end.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Taken after the fork, so the parent has no copy of the descriptor. With a shared one the
    // lock would outlast the child.
    auto lock = FileLock::try_exclusive(path);
    const char ok = lock && *lock ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // No byte is ever sent: the read returns when the last write end of `release` is closed. That
    // is why the child closed its own copy first; otherwise it would wait for itself forever.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // If the child dies early, this read returns 0, because the parent has closed its own write end,
  // and the test fails without hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto held = FileLock::try_exclusive(path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  ::close(release[1]);
  // Once waitpid has returned, the child's descriptors are closed and its lock is gone. Probing
  // without the wait could still find it held.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  auto free = FileLock::try_exclusive(path);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

}  // namespace
}  // namespace zorv_cli_lib::proxy::lease
