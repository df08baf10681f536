/*
 * Runs takeovers and restores against simulated system tools and checks what becomes of the
 * snapshot file. A crash is played by emptying the in-memory slot while the file stays, so the
 * restore that follows has just the disk to work from. Other tests make the file impossible to
 * write, or plant a bad one, and check that its contents never reach the service.
 */
#include "helper/dns/saved_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "helper/dns/restore.h"
#include "helper/dns/testing/dns_state.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace zorv_tun::helper::macos::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using helper::testing::kWifi;
using helper::testing::service_domains;
using helper::testing::service_servers;
using helper::testing::set_service_dns;

const Lines kTargets = {"127.0.0.2", "223.5.5.5"};

class SavedFile : public ::testing::Test {
 protected:
  // The env member is built before this body runs, so the sandbox is up when the path is computed.
  // The identity comes first because saved_file_path() reads it. The slot outlives a single test,
  // so it is cleared here and again in the destructor.
  SavedFile() {
    zorv_tun::testing::install_test_identity();
    saved_slot().saved.reset();
    fs::create_directories(saved_file_path().parent_path());
    ::chmod(saved_file_path().parent_path().c_str(), 0700);
  }
  ~SavedFile() override { saved_slot().saved.reset(); }

  // Returns the whole simulated store, so comparing it before and after also catches a stray or
  // lost key that a look at the servers alone would miss.
  static base::json dns_store() { return (*zorv_sim::read_state("scutil"))["store"]; }
  // Plays the next start of the helper and returns its log lines. The call has to succeed even
  // when the file is refused: the damaged-file test comes through here and expects a warning line,
  // not an error.
  static Lines restore_at_start() {
    Lines log;
    auto restored =
        restore_or_clear(std::nullopt, [&](std::string_view l) { log.emplace_back(l); });
    EXPECT_TRUE(restored) << (restored ? "" : restored.error());
    return log;
  }

  zorv_sim::testing::SandboxEnv env;
};

TEST_F(SavedFile, ATakeoverCutShortByACrashIsPutBackExactlyAtTheNextStart) {
  const base::json before = dns_store();
  ASSERT_TRUE(activate_with_targets(kTargets).applied);
  ASSERT_EQ(service_servers(kWifi), kTargets);

  // lstat does not follow links, so the mode and owner checked are those of the entry at the path
  // itself.
  struct stat st {};
  ASSERT_EQ(::lstat(saved_file_path().c_str(), &st), 0) << "the snapshot is on disk";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto on_disk = read_saved_file();
  ASSERT_TRUE(on_disk && *on_disk);
  // The file must hold the servers from before the takeover, not kTargets, or a restore would
  // write our own addresses back.
  EXPECT_EQ((*on_disk)->servers, (Lines{"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ((*on_disk)->search_domains, Lines{"lan"});

  // The helper dies: its memory is gone, the file is not.
  saved_slot().saved.reset();
  const Lines log = restore_at_start();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], fmt::format(kSavedFileFound, kWifi));
  // The found-file line is put before the report, which moves the report's branch line from index
  // 1 to 2.
  EXPECT_EQ(log[2], "DNS 处理分支=write（还原原始值）");
  EXPECT_EQ(dns_store(), before);
  EXPECT_FALSE(fs::exists(saved_file_path())) << "a finished restore removes the file";
  // The outer result is success and the inner optional is empty: an absent file is no error.
  auto after = read_saved_file();
  EXPECT_TRUE(after && !*after);
}

TEST_F(SavedFile, AnExitBeforeTheStartUpRestorePutsTheUsersDnsBackFromTheFile) {
  const base::json before = dns_store();
  ASSERT_TRUE(activate_with_targets(kTargets).applied);
  // The helper dies with the takeover standing; the next one stops before its start-up
  // restore (the crash-loop guard, a trust root that fails its check), so its exit hook runs
  // with nothing in memory. Working from nothing, it moved the system DNS off the dead
  // forwarder to the public resolver, and the file, still naming both our addresses, made the
  // next start rescue with that resolver in place of the user's servers and search domains.
  saved_slot().saved.reset();
  ::testing::internal::CaptureStderr();
  // The exit hook takes no sink and logs to stderr, hence the capture around it.
  restore_dns_at_exit();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(fmt::format(kSavedFileFound, kWifi)), std::string::npos) << log;
  EXPECT_NE(log.find("[diag] DNS 处理分支=write（还原原始值）"), std::string::npos) << log;
  EXPECT_EQ(dns_store(), before);
  EXPECT_FALSE(fs::exists(saved_file_path()));

  // The next start finds nothing left to do.
  restore_at_start();
  // Slot and file are both gone by now, so a second restore has no snapshot to apply and must
  // leave the store as it was.
  EXPECT_EQ(dns_store(), before);
}

TEST_F(SavedFile, NothingIsWrittenWhenTheSnapshotCannotBeKept) {
  // With the folder gone the snapshot write fails. The takeover must then stop before it changes
  // the service, since a crash would leave no way back.
  fs::remove_all(saved_file_path().parent_path());
  // Both attempts fail alike: the retry need not wait.
  const DnsHijack hijack = activate_with_targets(kTargets, Limits{.retry_pause = 1ms});
  EXPECT_FALSE(hijack.applied);
  ASSERT_TRUE(hijack.reason);
  EXPECT_NE(hijack.reason->find("写入 DNS 快照失败"), std::string::npos) << *hijack.reason;
  EXPECT_EQ(service_servers(kWifi), (Lines{"192.168.1.1", "8.8.8.8"}));
  // The slot must not keep a snapshot that never reached the disk.
  EXPECT_FALSE(saved_slot().saved);
}

TEST_F(SavedFile, ADamagedOrForeignFileIsRefusedAndRemoved) {
  const std::string good = R"({"service": ")" + std::string(kWifi) +
                           R"(", "targets": ["127.0.0.2"], "servers": ["9.9.9.9"],
      "search_domains": [], "global_servers": [], "had_own_servers": true})";
  const fs::path elsewhere = saved_file_path().parent_path().parent_path() / "planted.json";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    uid_t owner;
    bool link;
  };
  // The last three cases use the valid text, so just the mode, the owner or the link can be the
  // reason for refusal. The duplicate case cuts the closing brace off the valid text and appends a
  // second "service". Owner 0 matches the reader when the test runs as root, which the chown to
  // 65534 needs anyway.
  const Case cases[] = {
      {"not JSON", "{\"service\":", 0600, 0, false},
      {"a member of the wrong type",
       R"({"service": "S", "targets": "127.0.0.2", "servers": [], "search_domains": [],
           "global_servers": [], "had_own_servers": true})",
       0600, 0, false},
      {"a missing member", R"({"service": "S", "targets": []})", 0600, 0, false},
      {"a member given twice", good.substr(0, good.size() - 1) + R"(, "service": "X"})", 0600, 0,
       false},
      {"readable by others", good, 0644, 0, false},
      {"another user's", good, 0600, 65534, false},
      {"a symbolic link", good, 0600, 0, true},
  };
  for (const Case& c : cases) {
    set_service_dns(kWifi, {"127.0.0.2"}, {"lan"});
    const fs::path target = c.link ? elsewhere : saved_file_path();
    ASSERT_TRUE(base::write_file(target, c.text, c.mode)) << c.name;
    // The umask can narrow the mode at creation: under 077, 0644 would become 0600 and the
    // readable-by-others case would test nothing.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0) << c.name;
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0) << c.name;
    if (c.link) fs::create_symlink(elsewhere, saved_file_path());

    const Lines log = restore_at_start();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_TRUE(log[0].starts_with("[warn] DNS 快照文件不可信，已删除："))
        << c.name << ": " << log[0];
    EXPECT_NE(service_servers(kWifi), Lines{"9.9.9.9"}) << c.name;
    // symlink_status looks at the link itself. A plain exists() would follow it and could not tell
    // a removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved_file_path()))) << c.name;
    if (c.link) {
      EXPECT_TRUE(fs::exists(elsewhere)) << c.name << ": the link's target stays";
    }
  }
}

}  // namespace
}  // namespace zorv_tun::helper::macos::dns
