/*
 * Checks the per-user logs against real files in a sandbox home. The fixture makes up a user with
 * uid 501 whose home is that sandbox, and the tests arrange folders and files there, open
 * `UserLogs` on them and compare modes, owners, sizes and error texts. The arrangements set owners
 * with chown, so the tests rely on being able to give files to other users. The last two tests go
 * through a `Supervisor`, which finds the user by lookup and stamps each note with local time.
 */
#include "helper/user_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/testing/fake_clock.h"
#include "helper/identity_install.h"
#include "helper/supervisor.h"
#include "helper/testing/fake_dns.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

namespace fs = std::filesystem;

// The comma expression runs install() while this variable is initialised, before a test runs, and
// yields true only so that there is a value to store.
const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

constexpr uid_t kUser = 501;

class UserLogsTest : public ::testing::Test {
 protected:
  // The home gets the same uid and gid that user() reports, so the folder on disk and the
  // `UserEntry` agree.
  UserLogsTest() { ::chown(sandbox.home().c_str(), kUser, 20); }
  UserEntry user() { return UserEntry{kUser, 20, sandbox.home()}; }
  fs::path data() { return sandbox.home() / ".zorv-cli"; }
  fs::path logs() { return data() / "helper-logs"; }
  // create_directories also makes missing parents, but only `p` itself gets the mode and owner. A
  // parent made on the way needs its own chmod and chown.
  void make_dir(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    ::chown(p.c_str(), kUser, 20);
  }
  // The stream truncates, so the file ends with exactly `size` bytes whatever it held before. The
  // temporary is destroyed at the end of the statement, which flushes the bytes before the next
  // step looks at the file.
  void fill(const fs::path& p, std::size_t size) {
    std::ofstream(p) << std::string(size, 'x');
    ::chmod(p.c_str(), 0644);
  }
  zorv_sim::testing::SandboxEnv sandbox;
};

TEST_F(UserLogsTest, CreatesPrivateFoldersOwnedByTheUser) {
  auto opened = UserLogs::open(user());
  ASSERT_TRUE(opened) << opened.error();
  (*opened)->append_helper("line one");
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  // The data folder is closed to everybody else, while "helper-logs" below it may be read by
  // others but written only by the user.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(::stat((logs() / "helper.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The newline comes from append_helper; the caller passes the bare line.
  EXPECT_EQ(*base::read_file(logs() / "helper.log"), "line one\n");
  EXPECT_EQ((*opened)->sing_box_path(), logs() / "sing-box.log");
}

TEST_F(UserLogsTest, RefusedCases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case spoils one thing and leaves the folders above it acceptable, so that the expected
  // error can come only from the check under test. Uid 502 plays the other user.
  const std::vector<Case> cases = {
      {"data folder 0755", [&] { make_dir(data(), 0755); }, "私有目录权限不是 0700"},
      {"data folder of another user",
       [&] {
         make_dir(data(), 0700);
         ::chown(data().c_str(), 502, 20);
       },
       "目录属主不是连接用户"},
      {"helper-logs link",
       [&] {
         make_dir(data(), 0700);
         // The link's target has the accepted mode and owner, so being a link is all that is wrong
         // with it.
         make_dir(sandbox.root() / "elsewhere", 0755);
         fs::create_directory_symlink(sandbox.root() / "elsewhere", logs());
       },
       "打开 helper-logs 失败：Not a directory"},
      {"helper-logs writable by group",
       [&] {
         make_dir(data(), 0700);
         make_dir(logs(), 0775);
       },
       "目录允许 group/other 写入"},
      {"helper.log link",
       [&] {
         make_dir(data(), 0700);
         make_dir(logs(), 0755);
         fill(sandbox.root() / "target", 1);
         fs::create_symlink(sandbox.root() / "target", logs() / "helper.log");
       },
       "打开 helper.log 失败：Too many levels of symbolic links"},
      {"helper.log hard link",
       [&] {
         make_dir(data(), 0700);
         make_dir(logs(), 0755);
         // A hard link opens like an ordinary regular file; only its link count of 2 gives it
         // away.
         fill(sandbox.root() / "root-file", 1);
         fs::create_hard_link(sandbox.root() / "root-file", logs() / "helper.log");
       },
       "日志有多个硬链接"},
      {"helper.log of another user",
       [&] {
         make_dir(data(), 0700);
         make_dir(logs(), 0755);
         fill(logs() / "helper.log", 1);
         ::chown((logs() / "helper.log").c_str(), 502, 20);
       },
       "日志属主不合法"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each case starts without a data folder. remove_all deletes links and not what they point at,
    // so "target" outlives its case and can still be compared.
    fs::remove_all(data(), ec);
    c.arrange();
    auto opened = UserLogs::open(user());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    // Until the link case has run there is no "target" and value_or supplies the expected "x";
    // after that the single byte from fill must still be all it holds.
    EXPECT_EQ(base::read_file(sandbox.root() / "target").value_or("x"), "x")
        << c.name << ": nothing written through the link";
  }
}

TEST_F(UserLogsTest, RotationOfBothLogs) {
  // This makes the data folder too, but as a parent with default mode and owner, so the next two
  // steps set those.
  make_dir(logs(), 0755);
  ::chmod(data().c_str(), 0700);
  ::chown(data().c_str(), kUser, 20);
  fill(logs() / "helper.log", kHelperLogLimit + 1);
  // An older ".1" of 3 bytes is in the way; the size checked below shows that rotation replaced
  // it.
  fill(logs() / "helper.log.1", 3);
  auto opened = UserLogs::open(user());
  ASSERT_TRUE(opened) << opened.error();
  (*opened)->append_helper("fresh");
  EXPECT_EQ(fs::file_size(logs() / "helper.log.1"), kHelperLogLimit + 1);
  EXPECT_EQ(*base::read_file(logs() / "helper.log"), "fresh\n");

  // sing-box.log: over 5 MiB is deleted, exactly 5 MiB moves to ".1", smaller is appended to.
  fill(logs() / "sing-box.log", kSingBoxLogLimit + 1024);
  ASSERT_TRUE((*opened)->begin_sing_box());
  EXPECT_EQ(fs::file_size(logs() / "sing-box.log"), 0u);
  EXPECT_FALSE(fs::exists(logs() / "sing-box.log.1"));

  fill(logs() / "sing-box.log", kSingBoxLogLimit);
  ASSERT_TRUE((*opened)->begin_sing_box());
  EXPECT_EQ(fs::file_size(logs() / "sing-box.log.1"), kSingBoxLogLimit);

  fill(logs() / "sing-box.log", 10);
  auto generation = (*opened)->begin_sing_box();
  ASSERT_TRUE(generation);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pump needs its own thread: the 6 MiB written below are far more than a pipe holds, so the
  // writer would block without a reader.
  std::thread pump([&] { (*opened)->pump(fds[0], *generation); });
  const std::string chunk(1024 * 1024, 'y');
  // 10 + 6 * 1048576 = 6291466 bytes pass the limit of 5242880 once, but not twice.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(base::write_all(fds[1], chunk));
  ::close(fds[1]);
  // Closing the write end is what lets the pump finish, and the size is settled only after the
  // join.
  pump.join();
  // Emptied at the chunk that would cross 5 MiB, then written on from that chunk.
  EXPECT_LT(fs::file_size(logs() / "sing-box.log"), kSingBoxLogLimit);
  EXPECT_GT(fs::file_size(logs() / "sing-box.log"), 0u);

  // Output of an older generation is drained and dropped.
  const auto size = fs::file_size(logs() / "sing-box.log");
  ASSERT_EQ(::pipe(fds), 0);
  std::thread old([&] { (*opened)->pump(fds[0], *generation - 1); });
  ASSERT_TRUE(base::write_all(fds[1], "late output"));
  ::close(fds[1]);
  old.join();
  EXPECT_EQ(fs::file_size(logs() / "sing-box.log"), size);
}

TEST_F(UserLogsTest, BacklogReachesTheFirstUser) {
  SupervisorEnv env;
  env.support_dir = sandbox.root() / "support";
  env.clock = base::real_clock();
  // Only kUser is known, so the note for 4242 below has no log to go to.
  env.users = [this](uid_t uid) -> std::optional<UserEntry> {
    if (uid != kUser) return std::nullopt;
    return user();
  };
  env.dns = std::make_shared<testing::FakeDns>();
  Supervisor supervisor(std::move(env));
  // Nobody has connected yet, so this note has to be kept until note_for names a user whose log
  // can be opened.
  supervisor.note("before any user");
  supervisor.note_for(kUser, "first start");
  supervisor.note("after");
  supervisor.note_for(4242, "nobody");
  auto text = base::read_file(logs() / "helper.log");
  ASSERT_TRUE(text);
  // The leading space in each pattern is the one between the time stamp and the note.
  const auto before = text->find(" before any user\n");
  const auto first = text->find(" first start\n");
  const auto after = text->find(" after\n");
  ASSERT_NE(before, std::string::npos) << *text;
  EXPECT_LT(before, first);
  EXPECT_LT(first, after);
  EXPECT_EQ(text->find("nobody"), std::string::npos);
}

// The helper runs for as long as a tunnel does; a machine that moves to another time zone
// meanwhile gets its notes stamped in the new local time.
TEST_F(UserLogsTest, NotesFollowAZoneChange) {
  auto clock = std::make_shared<base::FakeClock>();
  // 2024-05-10 04:00:00 UTC.
  clock->jump_wall(std::chrono::sys_seconds(std::chrono::seconds(1715313600)) - clock->wall_now());
  SupervisorEnv env;
  env.support_dir = sandbox.root() / "support";
  env.clock = clock;
  env.dns = std::make_shared<testing::FakeDns>();
  Supervisor supervisor(std::move(env));
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // POSIX zone strings count hours west of Greenwich as positive: "CST-8" is UTC+8 and turns 04:00
  // into 12:00, "PST8" is UTC-8 and gives 20:00 of the day before.
  const std::string east = supervisor.stamped("m");
  ::setenv("TZ", "PST8", 1);
  // No tzset call comes before this one, so stamped itself has to take up the changed TZ.
  const std::string west = supervisor.stamped("m");
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(east, "2024-05-10 12:00:00.000 m");
  EXPECT_EQ(west, "2024-05-09 20:00:00.000 m");
}

}  // namespace
}  // namespace zorv_tun::helper::macos
