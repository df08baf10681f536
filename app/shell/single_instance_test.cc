#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sandbox.h"
#include "base/testing/eventually.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::single_instance {
namespace {

namespace fs = std::filesystem;

// Another local user, neither root nor the sandbox's user.
constexpr uid_t kStranger = 65533;

void become(uid_t uid, gid_t gid) {
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
}

// What a launch as the sandbox's user came to, from a child that gave up root; kStuck when it
// had not ended a minute later (it is then killed).
enum class Outcome { kFirst = 0, kHandedOver = 1, kRefused = 2, kStuck = 3 };

Outcome launch_as_user(const fs::path& data_dir, std::vector<std::string> args = {"--headless"},
                       std::chrono::milliseconds hand_over_time = kHandOverTimeout) {
  const pid_t child = ::fork();
  if (child == 0) {
    become(zorv_sim::testing::kUserId, zorv_sim::testing::kUserGroup);
    auto claimed = claim(data_dir, Launch{std::move(args), "/"}, hand_over_time);
    if (!claimed) ::_exit(static_cast<int>(Outcome::kRefused));
    ::_exit(static_cast<int>(std::holds_alternative<HandedOver>(*claimed) ? Outcome::kHandedOver
                                                                          : Outcome::kFirst));
  }
  if (child < 0) return Outcome::kRefused;
  int raw = 0;
  if (!base::eventually([&] { return ::waitpid(child, &raw, WNOHANG) == child; },
                        std::chrono::minutes(1))) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return Outcome::kStuck;
  }
  if (!WIFEXITED(raw)) return Outcome::kRefused;
  return static_cast<Outcome>(WEXITSTATUS(raw));
}

// The names anyone can compute: the shared temporary folder and a digest of the data folder.
fs::path shared_name(const fs::path& data_dir, const char* suffix) {
  return base::sandbox::system_path("/tmp/org.zorv.client-" +
                                    base::sha256_hex(data_dir.string()).substr(0, 16) + suffix);
}

// A user who holds a lock and listens at `socket_path`: whatever reaches it comes back
// through `heard()`. Runs in a child process of that user. One that does not read accepts each
// connection and leaves it unread and open.
enum class Reads { kYes, kNo };

class Squatter {
 public:
  Squatter(uid_t uid, const fs::path& lock_path, const fs::path& socket_path,
           Reads reads = Reads::kYes) {
    int ready[2];
    int heard[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(heard, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      become(uid, uid);
      const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
      ::fchmod(lock, 0666);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
      if (lock < 0 || ::flock(lock, LOCK_EX) != 0 ||
          ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(socket_path.c_str(), 0666) != 0 || ::listen(listener, 4) != 0) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) ::_exit(0);
        if (reads == Reads::kNo) continue;
        char buffer[4096];
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got > 0) (void)!::write(heard[1], buffer, static_cast<std::size_t>(got));
        (void)!::write(peer, "ok\n", 3);
        ::close(peer);
      }
    }
    ::close(ready[1]);
    ::close(heard[1]);
    m_heard = base::UniqueFd(heard[0]);
    char byte = 0;
    m_ready = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Squatter() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  bool ready() const { return m_ready; }
  // What reached the squatter so far.
  std::string heard() {
    std::string text;
    char buffer[4096];
    pollfd p{m_heard.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t got = ::read(m_heard.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
  base::UniqueFd m_heard;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plays several users: run it as root";
    data_dir = sandbox.app_data_dir();
  }
  fs::path private_name(const char* suffix) const {
    return sandbox.root() / "var/folders" / std::to_string(zorv_sim::testing::kUserId) / "T" /
           ("org.zorv.client-" + base::sha256_hex(data_dir.string()).substr(0, 16) + suffix);
  }

  zorv_sim::testing::SandboxEnv sandbox;
  fs::path data_dir;
};

// Another user squats the names in the shared temporary folder: a lock it holds and a socket it
// listens on. The user's launch neither hands its arguments to it nor fails: the lock and the
// socket are not there.
TEST_F(SingleInstanceTest, AnotherUsersSquatterHearsNothing) {
  Squatter squatter(kStranger, shared_name(data_dir, ".lock"), shared_name(data_dir, ".sock"));
  ASSERT_TRUE(squatter.ready());
  EXPECT_EQ(launch_as_user(data_dir), Outcome::kFirst);
  EXPECT_EQ(squatter.heard(), "");
}

// A lock file that another user made where the lock used to be keeps nobody from starting.
TEST_F(SingleInstanceTest, AnotherUsersLockFileDoesNotStopTheStart) {
  const fs::path lock = shared_name(data_dir, ".lock");
  ASSERT_TRUE(base::write_file(lock, "", 0600));
  ASSERT_EQ(::chown(lock.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(launch_as_user(data_dir), Outcome::kFirst);
}

// In the user's private folder only what is the user's own is used: a link in place of the
// lock is not followed, a lock file of another owner is not taken, a launch is not handed to
// a listener of another user, and a folder that others may enter is not used at all.
TEST_F(SingleInstanceTest, OnlyTheUsersOwnLockSocketAndFolderAreTrusted) {
  const fs::path folder = private_name("").parent_path();
  const fs::path lock = private_name(".lock");
  const fs::path target = sandbox.home() / "kept.txt";
  ASSERT_TRUE(base::write_file(target, "kept", 0644));
  ASSERT_EQ(::chown(target.c_str(), zorv_sim::testing::kUserId, zorv_sim::testing::kUserGroup), 0);

  // A link in place of the lock.
  fs::create_symlink(target, lock);
  EXPECT_EQ(launch_as_user(data_dir), Outcome::kRefused);
  EXPECT_EQ(base::read_file(target).value_or(""), "kept");
  fs::remove(lock);

  // A lock file of another owner, though open to all.
  ASSERT_TRUE(base::write_file(lock, "", 0666));
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  EXPECT_EQ(launch_as_user(data_dir), Outcome::kRefused);

  // Another user listening behind the user's own lock, which it holds.
  ASSERT_EQ(::chown(lock.c_str(), zorv_sim::testing::kUserId, zorv_sim::testing::kUserGroup), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  {
    Squatter squatter(kStranger, lock, private_name(".sock"));
    ASSERT_TRUE(squatter.ready());
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(launch_as_user(data_dir), Outcome::kRefused);
    EXPECT_EQ(squatter.heard(), "");
  }
  fs::remove(lock);
  fs::remove(private_name(".sock"));
  EXPECT_EQ(launch_as_user(data_dir), Outcome::kFirst) << "the folder is the user's again";

  // A folder that others may enter.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(launch_as_user(data_dir), Outcome::kRefused);
}

// The user's own first instance that takes the connection but reads nothing (it is wedged)
// holds a later launch only until the hand-over's time is up, however long its arguments.
TEST_F(SingleInstanceTest, AFirstInstanceThatDoesNotReadHoldsALaunchOnlyUntilItsTime) {
  Squatter wedged(zorv_sim::testing::kUserId, private_name(".lock"), private_name(".sock"),
                  Reads::kNo);
  ASSERT_TRUE(wedged.ready());
  // Far more than a socket holds unread.
  std::vector<std::string> args = {"--headless", std::string(std::size_t{4} << 20, 'x')};
  EXPECT_EQ(launch_as_user(data_dir, std::move(args), std::chrono::milliseconds(300)),
            Outcome::kRefused);
}

}  // namespace
}  // namespace zorv_cli_lib::single_instance
