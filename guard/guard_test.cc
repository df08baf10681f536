/*
 * Drives `guard::check_once` over a lease file in a temporary folder and judges each pass by its
 * outcome kind, the report and lease files left on disk, and the number of restores asked for.
 * FakeBackend plays the system settings: a test scripts its answers through public fields, and its
 * two hooks change the world in the middle of a pass. One test swaps it for MacBackend over the
 * simulated networksetup tool. The remaining tests run the surrounding loop on a fake clock and
 * check how log lines and the log file are cut.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/fs.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/testing/capture_sink.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "guard/run.h"
#include "sim/sim.h"
#include "sim/testing/network_services.h"
#include "sim/testing/sandbox.h"
#include "sysproxy/lease.h"
#include "sysproxy/macos_wire.h"

namespace zorv_cli_proxy_guard {
namespace {

namespace fs = std::filesystem;
namespace shared_lease = zorv_cli_lib::proxy::lease;

// The settings in force as the list of active endpoints, and what a restore does to them.
class FakeBackend : public guard::GuardBackend {
 public:
  std::vector<std::string> active;
  std::vector<std::string> after_restore;
  // These three are error texts: an empty optional means the call succeeds, a set one is returned
  // as the failure.
  std::optional<std::string> fail_read;
  std::optional<std::string> fail_restore;
  std::optional<std::string> fail_verify;  // reads after a restore fail
  std::function<void()> on_read;           // runs inside the first read
  // The owner's calls answer "running" this many times; the last one then lands.
  int owner_calls = 0;
  // Runs inside the call that counts down to zero, before that call returns, so its change is in
  // place before the backend first answers "not running".
  std::function<void()> on_owner_calls_done;
  int restores = 0;
  // Settings a cut-off restore left neither back nor changed by someone else.
  std::uint32_t unfinished = 0;

  // The order matters: the hook runs before the list is returned, so a change it makes to `active`
  // is already seen by this read. It is taken out of `on_read` before it is called, which makes it
  // fire once even when the pass reads again.
  guard::BackendResult<std::vector<std::string>> active_endpoints() override {
    if (on_read) std::exchange(on_read, nullptr)();
    if (fail_read) return base::fail(*fail_read);
    if (restores > 0 && fail_verify) return base::fail(*fail_verify);
    return active;
  }
  // Goes through active_endpoints(), so `on_read`, `fail_read` and `fail_verify` act on this
  // reading too; on a failure TRY returns the error before a Reading is handed out.
  guard::BackendResult<zorv_cli_lib::proxy::macos_wire::Reading> read_for_recovery(
      const base::json&, const std::string&) override {
    zorv_cli_lib::proxy::macos_wire::Reading reading;
    reading.active = TRY(active_endpoints());
    reading.unfinished = unfinished;
    return reading;
  }
  // Counts attempts, not successes: a scripted failure still raises `restores`, but leaves
  // `active` and `unfinished` as they were.
  guard::BackendResult<void> restore(const base::json&, const std::string&,
                                     const zorv_cli_lib::proxy::macos_wire::Reading&) override {
    ++restores;
    if (fail_restore) return base::fail(*fail_restore);
    active = after_restore;
    unfinished = 0;
    return {};
  }
  // A payload without "first" stands for a backup in which no proxy was set.
  std::optional<std::string> original_endpoint(const base::json& payload) override {
    if (payload.contains("first")) return payload["first"].get<std::string>();
    return std::nullopt;
  }
  // With `owner_calls` = 3 the answers are true, true, true, false; the hook runs during the third
  // call.
  bool owner_calls_running(std::uint32_t) override {
    if (owner_calls == 0) return false;
    if (--owner_calls == 0 && on_owner_calls_done) on_owner_calls_done();
    return true;
  }
};

// Turns "no endpoint" into an empty list, so that the case table can describe the settings with
// one optional value.
std::vector<std::string> only(std::optional<std::string> endpoint) {
  if (!endpoint) return {};
  return {*endpoint};
}

class GuardCheckTest : public ::testing::Test {
 protected:
  // An empty temporary path would make `dir` the relative ".zorv-cli", and the tests would then
  // write into the working directory. The folder itself is not created here, so a test that writes
  // nothing starts without it.
  void SetUp() override {
    ASSERT_FALSE(m_tmp.empty());
    dir = m_tmp / ".zorv-cli";
  }
  // A test takes the folder's rights away; the folder goes with everything in it.
  void TearDown() override { ::chmod(dir.c_str(), 0700); }
  std::string write_lease(const base::json& payload) {
    auto lease = shared_lease::ProxyLease::make("macos", "127.0.0.1:17890", payload);
    EXPECT_TRUE(shared_lease::write_lease(dir / "proxy-lease.json", lease));
    return lease.lease_id;
  }
  // Gives JSON null when the file is missing or does not parse, so `report().is_null()` is how the
  // tests ask whether no report was written.
  base::json report() {
    auto text = base::read_file(dir / "proxy-recovery-report.json");
    return text ? base::parse_json(*text).value_or(base::json()) : base::json();
  }
  bool lease_exists() { return fs::exists(dir / "proxy-lease.json"); }

  // Must stay declared before `m_tmp`, which is a reference to this object's path and is
  // initialised in declaration order.
  base::TempDir m_folder{"zorv-guard-"};
  const fs::path& m_tmp = m_folder.path();
  fs::path dir;
  FakeBackend backend;
};

// The first check finds no lease at all; the second finds one, but another holder has the lease
// lock, so the pass must leave the lease in place and write no report.
TEST_F(GuardCheckTest, NoLeaseAndHeldLock) {
  EXPECT_EQ(guard::check_once(dir, backend, *base::real_clock()).kind,
            guard::CheckOutcome::Kind::kNoLease);
  write_lease({});
  auto held = shared_lease::FileLock::try_exclusive(dir / "proxy-lease.lock");
  // Two questions in one: the call itself succeeded, and the lock was really obtained. `held` has
  // to live past the check below, or there would be nothing to collide with.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(guard::check_once(dir, backend, *base::real_clock()).kind,
            guard::CheckOutcome::Kind::kBusy);
  EXPECT_TRUE(lease_exists());
  EXPECT_TRUE(report().is_null());
}

TEST_F(GuardCheckTest, Outcomes) {
  // `now` and `after_restore` are the settings before and after a restore, empty for no proxy.
  // `fail_in_use` becomes `fail_verify`, so it strikes only the reading made after a restore.
  struct Case {
    const char* name;
    std::optional<std::string> now;
    base::json payload;
    std::optional<std::string> after_restore;
    std::optional<std::string> fail_restore;
    std::optional<std::string> fail_in_use;
    std::string status;
    base::json current;
    base::json error;
    bool lease_kept;
  };
  const base::json had_corp = {{"first", "corp:3128"}};
  const std::vector<Case> cases = {
      {"restored",
       "127.0.0.1:17890",
       had_corp,
       "corp:3128",
       {},
       {},
       "restored",
       "corp:3128",
       nullptr,
       false},
      {"already back",
       "corp:3128",
       had_corp,
       {},
       {},
       {},
       "already_restored",
       "corp:3128",
       nullptr,
       false},
      {"no proxy and none before",
       {},
       base::json::object(),
       {},
       {},
       {},
       "already_restored",
       nullptr,
       nullptr,
       false},
      {"someone else's proxy",
       "other:8080",
       had_corp,
       {},
       {},
       {},
       "left_alone",
       "other:8080",
       nullptr,
       false},
      {"no proxy but one before", {}, had_corp, {}, {}, {}, "left_alone", nullptr, nullptr, false},
      {"restore fails",
       "127.0.0.1:17890",
       had_corp,
       {},
       "boom",
       {},
       "failed",
       "127.0.0.1:17890",
       "还原系统代理失败：boom",
       true},
      {"verification fails",
       "127.0.0.1:17890",
       had_corp,
       "corp:3128",
       {},
       "bad",
       "failed",
       nullptr,
       "校验系统代理失败：bad",
       true},
      {"still in use",
       "127.0.0.1:17890",
       had_corp,
       "127.0.0.1:17890",
       {},
       {},
       "failed",
       "127.0.0.1:17890",
       "还原后 127.0.0.1:17890 仍被网络服务使用",
       true},
  };
  for (const auto& c : cases) {
    // Without this, a pass that wrote nothing could be judged by the report of the case before it.
    fs::remove(dir / "proxy-recovery-report.json");
    write_lease(c.payload);
    // Also sets `restores` back to zero. A count left over from an earlier case would make
    // `fail_verify` hit the first reading instead of the one after the restore.
    backend = FakeBackend{};
    backend.active = only(c.now);
    backend.after_restore = only(c.after_restore);
    backend.fail_restore = c.fail_restore;
    backend.fail_verify = c.fail_in_use;
    const auto outcome = guard::check_once(dir, backend, *base::real_clock());
    ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::kReport) << c.name;
    const base::json written = report();
    EXPECT_EQ(written["status"], c.status) << c.name;
    EXPECT_EQ(written["endpoint"], "127.0.0.1:17890") << c.name;
    EXPECT_EQ(written["current"], c.current) << c.name;
    EXPECT_EQ(written["error"], c.error) << c.name;
    EXPECT_EQ(written["source"], "watchdog") << c.name;
    EXPECT_EQ(lease_exists(), c.lease_kept) << c.name;
    // Failed cases keep their lease, so it is removed here before the next round writes its own.
    fs::remove(dir / "proxy-lease.json");
  }
}

// Compares raw text, since parsing would hide what is being pinned: the key order, the two-space
// indent and the absence of a line break after the closing brace.
TEST_F(GuardCheckTest, ReportFileForm) {
  write_lease({{"first", "corp:3128"}});
  backend.active = {"corp:3128"};
  guard::check_once(dir, backend, *base::real_clock());
  const std::string text = base::read_file(dir / "proxy-recovery-report.json").value();
  EXPECT_TRUE(text.starts_with("{\n  \"status\": \"already_restored\",\n  \"endpoint\": ")) << text;
  EXPECT_NE(text.find("\"error\": null,\n  \"at\": "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"source\": \"watchdog\"\n}")) << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "proxy-recovery-report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GuardCheckTest, CorruptLeaseIsDeletedAndReported) {
  ASSERT_TRUE(shared_lease::write_atomic_private(dir / "proxy-lease.json", "{\"schema\": 1}"));
  backend.active = {"127.0.0.1:17890"};
  base::log::CaptureSink log;
  const auto outcome = guard::check_once(dir, backend, *base::real_clock());
  ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::kReport);
  EXPECT_FALSE(lease_exists());
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_EQ(report()["endpoint"], "");
  EXPECT_EQ(report()["error"], "代理租约无法解析：missing field `lease_id`");
  // The searched text stops at the colon, so the detail logged after it may change without
  // breaking the test.
  EXPECT_NE(
      log.text().find("ERROR zorv_cli_proxy_guard::guard 看门狗读到损坏的租约，交由下次启动恢复："),
      std::string::npos);
  EXPECT_EQ(backend.restores, 0);
}

// A crash part-way through a restore: the first service has its own proxy back, a later one
// still points at the lease's endpoint. The restore is not done and is run again.
TEST_F(GuardCheckTest, PartlyRestoredSettingsAreRestored) {
  write_lease({{"first", "corp:3128"}});
  // The first entry alone equals the original endpoint and would pass for "already_restored"; the
  // verdict has to take the later entries into account.
  backend.active = {"corp:3128", "127.0.0.1:17890", "127.0.0.1:17890"};
  backend.after_restore = {"corp:3128", "socks.corp:1080"};
  const auto outcome = guard::check_once(dir, backend, *base::real_clock());
  ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::kReport);
  EXPECT_EQ(backend.restores, 1);
  EXPECT_EQ(report()["status"], "restored");
  // Two endpoints are active after the restore, and the report names the first of them.
  EXPECT_EQ(report()["current"], "corp:3128");
  EXPECT_FALSE(lease_exists());
}

// Over the real tool: the pass decides from one reading of the settings and restores from
// it, as the application's start-up recovery does; one more reading verifies the restore.
TEST_F(GuardCheckTest, ARestoreReadsTheSettingsOnceToDecideAndOnceToVerify) {
  namespace wire = zorv_cli_lib::proxy::macos_wire;
  zorv_sim::testing::SandboxEnv sandbox;
  using zorv_sim::testing::off;
  using zorv_sim::testing::proxy;
  const base::json before =
      base::json::array({base::json{{"name", "Wi-Fi"},
                                    {"enabled", true},
                                    {"web", proxy(true, "corp", 3128)},
                                    {"secure", off()},
                                    {"socks", off()},
                                    {"auto_proxy", {{"enabled", false}, {"url", nullptr}}}}});
  ASSERT_TRUE(base::write_file(sandbox.state_dir() / "networksetup.json",
                               base::json{{"services", before}}.dump(2)));
  // The backup has to be captured before `apply` changes the settings; taken afterwards, it would
  // hold the guard's own endpoint instead of corp:3128.
  const auto backup = wire::capture();
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_TRUE(wire::apply(17890));
  write_lease(*backup);
  // Capturing and applying were recorded as well; dropping those calls leaves only the ones made
  // by the pass to be counted.
  fs::remove(sandbox.state_dir() / "networksetup.calls");

  run::MacBackend mac;
  const auto outcome = guard::check_once(dir, mac, *base::real_clock());
  ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::kReport);
  EXPECT_EQ(report()["status"], "restored");
  EXPECT_EQ(sandbox.state("networksetup")["services"], before);
  // The simulated state holds a single service, so one "-getwebproxy" call stands for one reading
  // of the settings.
  int reads = 0;
  for (const auto& call : zorv_sim::recorded_calls("networksetup")) {
    if (call.at(0) == "-getwebproxy") ++reads;
  }
  EXPECT_EQ(reads, 2) << "one reading to decide and restore, one to verify";
}

// A networksetup call of the dead application lands while the pass looks: the verdict is
// made only once the owner's calls have ended.
TEST_F(GuardCheckTest, VerdictWaitsForTheOwnersLastCalls) {
  write_lease({{"first", "corp:3128"}});
  // Judged at this moment, the settings equal the original endpoint and the result would be
  // "already_restored" with no restore, leaving the late change in force.
  backend.active = {"corp:3128"};  // looks untouched...
  backend.after_restore = {"corp:3128"};
  backend.owner_calls = 3;
  // ...until the application's last "-setwebproxy 127.0.0.1 17890" lands.
  backend.on_owner_calls_done = [&] { backend.active = {"127.0.0.1:17890"}; };
  guard::check_once(dir, backend, *base::real_clock());
  // Zero shows that the pass kept asking until the owner's calls had ended.
  EXPECT_EQ(backend.owner_calls, 0);
  EXPECT_EQ(backend.restores, 1);
  EXPECT_EQ(report()["status"], "restored");
  EXPECT_EQ(backend.active, std::vector<std::string>{"corp:3128"});
}

// A lease nested far deeper than any reader accepts is a damaged lease, not a crash of the
// safety net (it used to overflow the stack while the backup was copied).
TEST_F(GuardCheckTest, DeeplyNestedLeaseIsReportedAsDamaged) {
  // The text before the brackets is 25 characters long, so the 512th bracket stands at column 537.
  // The enclosing object is already level one, which makes that bracket level 513, the first one
  // past the limit named in the error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(shared_lease::write_atomic_private(dir / "proxy-lease.json",
                                                 "{\"schema\": 1, \"payload\": " + deep + "}"));
  backend.active = {"127.0.0.1:17890"};
  const auto outcome = guard::check_once(dir, backend, *base::real_clock());
  ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::kReport);
  EXPECT_FALSE(lease_exists());
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_EQ(report()["error"],
            "代理租约无法解析：nesting deeper than 512 levels at line 1, column 537");
  EXPECT_EQ(backend.restores, 0);
}

// When the settings cannot be read there is no verdict: `current` is null and the lease stays, so
// the backup is not lost.
TEST_F(GuardCheckTest, UnreadableCurrentKeepsLease) {
  write_lease({{"first", "corp:3128"}});
  backend.fail_read = "no tool";
  guard::check_once(dir, backend, *base::real_clock());
  EXPECT_EQ(report()["error"], "读取系统代理失败：no tool");
  EXPECT_TRUE(report()["current"].is_null());
  EXPECT_TRUE(lease_exists());
}

TEST_F(GuardCheckTest, LeaseReplacedOrRemovedDuringThePass) {
  write_lease({{"first", "corp:3128"}});
  backend.active = {"127.0.0.1:17890"};
  // The replacement has the same endpoint and payload as the first lease, so comparing those two
  // values would not reveal the swap. The pass must notice it after reading and before restoring,
  // and answer busy.
  backend.on_read = [&] { write_lease({{"first", "corp:3128"}}); };
  EXPECT_EQ(guard::check_once(dir, backend, *base::real_clock()).kind,
            guard::CheckOutcome::Kind::kBusy);
  EXPECT_EQ(backend.restores, 0);
  EXPECT_TRUE(report().is_null());

  // The earlier hook was used up by its single run, so it is set again. The lease it removes is
  // the replacement written by that hook.
  backend.on_read = [&] { fs::remove(dir / "proxy-lease.json"); };
  EXPECT_EQ(guard::check_once(dir, backend, *base::real_clock()).kind,
            guard::CheckOutcome::Kind::kNoLease);
  EXPECT_EQ(backend.restores, 0);
}

// The settings are restored, but the report cannot be stored. The outcome still carries the report
// in memory, and the lease must survive. Root could delete the lease despite the folder's mode, so
// in that case its survival depends on the pass not deleting it once the report has failed.
TEST_F(GuardCheckTest, UnwritableFolderKeepsLeaseAndStillReports) {
  if (::geteuid() == 0) {
    // Root ignores folder modes; make the report's name a folder instead.
    fs::create_directories(dir / "proxy-recovery-report.json" / "x");
  }
  // Has to come before the mode change, which takes away the right to create files in the folder.
  write_lease({{"first", "corp:3128"}});
  ::chmod(dir.c_str(), 0500);
  backend.active = {"127.0.0.1:17890"};
  backend.after_restore = {"corp:3128"};
  base::log::CaptureSink log;
  const auto outcome = guard::check_once(dir, backend, *base::real_clock());
  EXPECT_EQ(outcome.kind, guard::CheckOutcome::Kind::kReport);
  EXPECT_EQ(outcome.report->status, RecoveryStatus::kRestored);
  EXPECT_TRUE(lease_exists());
  EXPECT_NE(log.text().find("看门狗写恢复报告失败（交由下次启动恢复）："), std::string::npos);
}

TEST(GuardLoop, EndsAfterThreeChecksWithoutLease) {
  const base::TempDir folder("zorv-guard-");
  ASSERT_FALSE(folder.path().empty());
  const fs::path dir = folder.path() / ".zorv-cli";
  FakeBackend backend;
  base::FakeClock clock;
  // Declared after `dir`, `backend` and `clock`, which the thread uses by reference: the future
  // from std::async waits for the thread in its destructor, and that runs before those objects are
  // destroyed.
  auto done = std::async(std::launch::async, [&] { return run::loop(dir, backend, clock); });
  // Each pause is one second on the fake clock; keep moving it until the loop has ended.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The zero wait only polls. Three checks have two pauses between them, so two advances are
  // enough; the real-time deadline keeps a loop that never ends from spinning here forever.
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    // The clock moves only once the loop is asleep on it; an advance made earlier would not count
    // towards a pause that starts later.
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(100))) {
      clock.advance(std::chrono::seconds(1));
    }
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
}

TEST(GuardLog, LongLinesAreCutAtACharacterBoundary) {
  const std::string ascii(10000 - 8, 'a');  // "[INFO] " + text + "\n" is 10000 bytes
  const std::string line = run::FileLogger::format_line(base::log::Level::kInfo, ascii);
  EXPECT_EQ(line.substr(0, 8128), ("[INFO] " + ascii).substr(0, 8128));
  // 10000 - 8128 = 1872; the line break at the end of the uncut line is among the dropped bytes.
  EXPECT_EQ(line.substr(8128), "…[truncated 1872 bytes]\n");

  std::string chinese = "[INFO] ";
  while (chinese.size() < 9000) chinese += "看";  // three bytes each
  // `chinese` includes the seven-byte prefix only so that its size is that of the line; it is
  // taken off again because format_line adds its own.
  const std::string cut = run::FileLogger::format_line(base::log::Level::kInfo, chinese.substr(7));
  const std::size_t kept = cut.find("…[truncated");
  EXPECT_LT(kept, 8129u);
  // After the prefix, a kept length of 7 + 3n ends between characters; 8128 is 7 + 3 * 2707.
  EXPECT_EQ((kept - 7) % 3, 0u) << "no character is split";
  EXPECT_LE(cut.size(), 8192u);
  EXPECT_EQ(run::FileLogger::format_line(base::log::Level::kWarn, "x"), "[WARN] x\n");
}

TEST(GuardLog, BigLogIsCutToItsTailAtStart) {
  const base::TempDir folder("zorv-guard-");
  ASSERT_FALSE(folder.path().empty());
  const fs::path path = folder.path() / "logs" / "proxy-guard.log";
  fs::create_directories(path.parent_path());
  std::string exact(1048576, 'x');
  // Puts a line break at every 100th byte, at offsets 99, 199 and so on, so that the place of the
  // cut can be worked out.
  for (std::size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
  ASSERT_TRUE(base::write_file(path, exact));
  EXPECT_EQ(run::open_log_file(path).size, 1048576u) << "exactly the limit is not cut";

  // One byte over the limit: the tail starts at 1048577 - 262144 = 786433, inside a line. The next
  // break is at offset 786499, so 67 more bytes go and 262077 remain.
  ASSERT_TRUE(base::write_file(path, exact + "y"));
  const auto opened = run::open_log_file(path);
  EXPECT_LE(opened.size, 262144u);
  const std::string kept = base::read_file(path).value();
  EXPECT_EQ(kept.size(), opened.size);
  EXPECT_EQ(kept.substr(0, 3), "xxx") << "begins right after a line break";
  EXPECT_EQ(kept.back(), 'y');
}

}  // namespace
}  // namespace zorv_cli_proxy_guard
