/*
 * Runs the file helpers against the real file system, each test inside its own TempDir. Expected
 * failures come back as values, so the tests check an error's kind, refusal, message or errno
 * instead of catching exceptions. A second thread or a child process takes part where one thread
 * would block on itself or where a lock needs a rival.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace base {
namespace {

// Masking with 07777 drops the file type bits, so the result compares directly with a value such
// as 0700.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Fs, FolderModeIsExactUnderAnyUmask) {
  TempDir dir("zorv-fs-");
  // The umask belongs to the whole process. At 0 it hides nothing, so any permission bit beyond
  // 0700 would show.
  mode_t old = ::umask(0);
  auto made = create_dir_with_mode(dir.path() / "a" / "b", 0700);
  ::umask(077);
  // A plain mkdir would leave 0777 & ~077 = 0700 here, so finding 0777 proves the mode does not
  // depend on the umask.
  auto wide = create_dir_with_mode(dir.path() / "w", 0777);
  ::umask(old);
  // Assertions wait until the old umask is back, because a failing ASSERT returns at once and
  // would leave the changed one to later tests.
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(wide);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "w"), 0777u);
}

TEST(Fs, ReadMissingIsNotFoundAndLimitIsEnforced) {
  TempDir dir("zorv-fs-");
  auto missing = read_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
  ASSERT_TRUE(write_file(dir.path() / "f", "12345"));
  EXPECT_EQ(*read_file(dir.path() / "f"), "12345");
  // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4.
  EXPECT_TRUE(read_file_limited(dir.path() / "f", 5));
  EXPECT_FALSE(read_file_limited(dir.path() / "f", 4));
}

// Regular files are read in one buffer of their size; files without a size (a FIFO, /proc)
// by growing it. Either way every byte comes back, and the limit holds.
TEST(Fs, ReadsWholeFilesWithAndWithoutASize) {
  TempDir dir("zorv-fs-");
  std::string big(100000, 'x');
  // A distinct last byte makes a lost or misplaced tail visible.
  big[99999] = 'y';
  ASSERT_TRUE(write_file(dir.path() / "big", big));
  EXPECT_EQ(*read_file(dir.path() / "big"), big);
  EXPECT_FALSE(read_file_limited(dir.path() / "big", 99999));

  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so the writer needs its own thread.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A pipe may accept only part of the buffer, so the loop continues from the bytes already
    // taken.
    for (std::size_t done = 0; done < big.size();) {
      ssize_t n = ::write(fd, big.data() + done, big.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto piped = read_file(fifo);
  // Joined before any assertion can return, since destroying a joinable std::thread terminates the
  // process.
  writer.join();
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, big);
  EXPECT_NE(read_file("/proc/self/status")->find("Pid:"), std::string::npos);
}

TEST(Fs, LockHeldByAnotherProcessIsUnavailable) {
  TempDir dir("zorv-fs-");
  auto path = dir.path() / "lock";
  auto fd = open_fd(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(lock_exclusive(fd->get(), LockMode::kNonBlocking));
  // flock belongs to the open file description, so a second open in another process is a
  // real contender.
  auto flock_tool = std::filesystem::path("/usr/bin/flock");
  if (!std::filesystem::exists(flock_tool)) GTEST_SKIP() << "flock(1) not installed";
  auto out = run(Command{.argv = {flock_tool, "-n", path, "/bin/true"}});
  ASSERT_TRUE(out);
  // With -n the tool exits with a failure at once instead of waiting for the lock.
  EXPECT_FALSE(out->status.success());
  // Releases the lock. The same command succeeding afterwards shows that the lock alone caused the
  // first failure.
  fd->reset();
  auto again = run(Command{.argv = {flock_tool, "-n", path, "/bin/true"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status.success());
}

// Every refusal names its cause, and a FIFO planted at the path neither blocks the open nor
// passes for a file.
TEST(Fs, OpenRegularRefusesAnythingButAPlainFileWithinItsLimits) {
  TempDir dir("zorv-fs-");
  ASSERT_TRUE(write_file(dir.path() / "file", "12345"));
  std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // An empty `refusal` means the open must succeed.
  struct Case {
    const char* name;
    const char* file;
    RegularLimits limits;
    std::optional<FileRefusal> refusal;
  };
  const Case cases[] = {
      {"plain file", "file", {.owner = ::geteuid(), .max_size = 5}, std::nullopt},
      {"missing", "missing", {}, FileRefusal::kOpen},
      {"final symbolic link", "link", {}, FileRefusal::kSymlink},
      {"folder", ".", {}, FileRefusal::kNotRegular},
      {"fifo", "fifo", {}, FileRefusal::kNotRegular},
      {"another owner", "file", {.owner = ::geteuid() + 1}, FileRefusal::kWrongOwner},
      {"one byte too large", "file", {.max_size = 4}, FileRefusal::kTooLarge},
  };
  for (const Case& c : cases) {
    // A plain read-only open of a FIFO waits for a writer, and this test starts none; O_NONBLOCK
    // avoids that wait.
    auto opened = open_regular(dir.path() / c.file, O_RDONLY | O_NONBLOCK, c.limits);
    if (!c.refusal) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().error.message;
      EXPECT_EQ(opened->size, 5u) << c.name;
      EXPECT_EQ(opened->mode, 0600u) << c.name;
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().refusal, *c.refusal) << c.name;
    EXPECT_NE(opened.error().error.message.find((dir.path() / c.file).string()), std::string::npos)
        << c.name << ": " << opened.error().error.message;
  }
}

// A peer that hung up is an error value, not a SIGPIPE that would end the process.
TEST(Fs, SendAllToAClosedPeerFailsWithoutASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  ::close(fds[1]);
  auto sent = send_all(ours.get(), "hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().sys_errno, EPIPE);

  TempDir dir("zorv-fs-");
  // The descriptor is valid but not open for writing, which forces write_all to fail.
  UniqueFd read_only = open_fd(dir.path() / "f", O_RDONLY | O_CREAT).value();
  auto written = write_all(read_only.get(), "x", dir.path() / "f");
  ASSERT_FALSE(written);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the operation and path.
  EXPECT_EQ(written.error().message.rfind("write " + (dir.path() / "f").string(), 0), 0u)
      << written.error().message;
}

}  // namespace
}  // namespace base
