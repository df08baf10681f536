/*
 * Runs a Supervisor inside a sandboxed copy of the machine's folders, with a stub core and a
 * recording DNS fake, and checks start, stop, staging and refusal by what they return and leave on
 * disk. The fixture prepares the support folder, and make() then builds Supervisors that share its
 * folders, clock and DNS fake, so a second one meets what the first one staged but starts with no
 * memory of it. The clock must be swapped before make(), which copies the pointer, while
 * signature_error is read at each signature check and may change later. The last test calls the
 * start-record functions directly on a folder.
 */
#include "helper/supervisor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/testing/fake_clock.h"
#include "helper/identity_install.h"
#include "helper/startup.h"
#include "helper/testing/fake_dns.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

namespace fs = std::filesystem;

// The comma operator runs install() while this binary's globals are initialised, so before main()
// and before the first test; the constant itself is always true and only gives the call a place to
// run.
const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

// The one uid that the fixture's user lookup knows. The sandbox home is handed to it, and the
// start test expects it as owner of the user's private folder.
constexpr uid_t kUser = 501;

// The rule set has a tag but no path. The start test relies on that: the path it finds in the
// active configuration can only have been put there by the Supervisor.
const char* kConfig = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.20.0.1/30"], "auto_route": true}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rule_set": [{"tag": "geosite-cn"}], "rules": [{"rule_set": "geosite-cn", "outbound": "direct"}],
            "final": "direct"}
})";

class SupervisorTest : public ::testing::Test {
 protected:
  // Runs before each test body. The check on prepare_trust_root is an EXPECT because the ASSERT
  // macros return from the enclosing function in a way a constructor does not allow.
  SupervisorTest() {
    ::chown(sandbox.home().c_str(), kUser, 20);
    library = sandbox.root() / "Library";
    support = library / "Application Support/zorv-cli";
    auto prepared = prepare_trust_root(library, support);
    EXPECT_TRUE(prepared) << prepared.error();
    app = sandbox.root() / "Applications/zorv-cli.app";
  }

  // Builds a fresh Supervisor over the fixture's folders. An empty `exe` stands for the helper
  // inside the sandbox's own bundle; a test passes another path to run the helper from elsewhere.
  // Two of the callbacks capture `this`, so they must not be called once the fixture is gone.
  std::shared_ptr<Supervisor> make(fs::path exe = {}) {
    if (exe.empty()) exe = app / "Contents/MacOS/zorv-cli-helper";
    SupervisorEnv env;
    env.support_dir = support;
    env.library_root = library;
    env.applications = sandbox.root() / "Applications";
    // `exe` is captured by value because the callback outlives this call; a reference to the
    // parameter would dangle.
    env.exe_path = [exe]() -> base::Result<fs::path> { return exe; };
    env.clock = clock;
    env.users = [this](uid_t uid) -> std::optional<UserEntry> {
      // Any uid but kUser is reported as an unknown user.
      if (uid != kUser) return std::nullopt;
      return UserEntry{kUser, 20, sandbox.home()};
    };
    env.dns = dns;
    // Stands in for the code signature check. It notes the requirement it was asked about, then
    // fails only for a file named "sing-box" and only while signature_error holds text, so other
    // files pass even in the refusal test.
    env.requirement_check = [this](const fs::path& path, bool, const std::string& requirement,
                                   std::uint32_t) -> TextResult<void> {
      checked.push_back(requirement);
      if (!signature_error.empty() && path.filename() == "sing-box")
        return base::fail(signature_error);
      return {};
    };
    return std::make_shared<Supervisor>(std::move(env));
  }

  fs::path helper_logs() { return sandbox.home() / ".zorv-cli/helper-logs"; }

  zorv_sim::testing::SandboxEnv sandbox;
  // Real time unless a test puts in a fake clock before it calls make().
  std::shared_ptr<base::Clock> clock = base::real_clock();
  // Shared with the Supervisors, so a test can ask the fake what was applied, and can hold its
  // checks, while a Supervisor is using it.
  std::shared_ptr<testing::FakeDns> dns = std::make_shared<testing::FakeDns>();
  fs::path library, support, app;
  std::vector<std::string> checked;
  // Empty lets the signature checks pass; any other text becomes the error for the core.
  std::string signature_error;
};

TEST_F(SupervisorTest, StartsTheStubCoreAndStopsIt) {
  auto supervisor = make();
  // kConfig names a rule set, so the rules are staged before the start. The staging result goes
  // through record_rules, and the state read back must be ready.
  supervisor->record_rules(supervisor->ensure_rules_staged(), std::chrono::milliseconds(1));
  ASSERT_EQ(supervisor->rules_state().kind, RulesState::Kind::kReady);

  auto started = supervisor->start(kConfig, kUser);
  ASSERT_TRUE(started) << started.error().code << " " << started.error().message;
  const Running& running = started->running;
  EXPECT_GT(running.pid, 0u);
  // The port differs from run to run, so only the shape is checked: loopback with some port, a
  // secret of 32 lower-case hexadecimal digits, and a time to the second ending in Z.
  EXPECT_TRUE(std::regex_match(running.clash_addr, std::regex(R"(127\.0\.0\.1:\d+)")));
  EXPECT_TRUE(std::regex_match(running.clash_secret, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(running.since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(started->dns.applied);
  EXPECT_EQ(dns->targets(), (std::vector<std::string>{"127.0.0.2", "223.5.5.5"}));
  EXPECT_EQ(supervisor->dns_via(), "forwarder");

  // The gated configuration points the rule set at the staged file.
  auto active = base::parse_json(*base::read_file(supervisor->config_path()));
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["route"]["rule_set"][0]["path"],
            (support / "rules/current/geosite-cn.srs").string());

  // The controller answers with the bearer secret once it is up.
  const auto port = std::stoi(running.clash_addr.substr(running.clash_addr.find(':') + 1));
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(running.clash_secret);
  int status = 0;
  // The process can exist before its controller listens. A failed request gives no reply and
  // leaves `status` as it was, so the loop tries again, at most 200 times with 25 ms between
  // tries, which is about 5 s of sleeping.
  for (int i = 0; i < 200 && status != 200; ++i) {
    if (auto reply = client.Get("/version")) status = reply->status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(status, 200);

  auto now = supervisor->status();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->pid, running.pid);
  auto pid_text = base::read_file(supervisor->pid_path());
  ASSERT_TRUE(pid_text);
  // Only the start of the file is compared, as more may follow the first line. The newline belongs
  // to the comparison: without it pid 12 would also match a file that begins with 123.
  EXPECT_TRUE(pid_text->starts_with(std::to_string(running.pid) + "\n"));

  // The reason given here comes back in the log line checked below. After the stop the
  // configuration, the pid file, the DNS takeover and the process must all be gone.
  supervisor->stop_child("external");
  EXPECT_FALSE(supervisor->status());
  EXPECT_FALSE(fs::exists(supervisor->config_path()));
  EXPECT_FALSE(fs::exists(supervisor->pid_path()));
  EXPECT_FALSE(dns->applied());
  EXPECT_FALSE(base::process_exists(static_cast<pid_t>(running.pid)));

  // The user's helper.log holds the start's notes, root-owned in the user's private folder.
  auto log = base::read_file(helper_logs() / "helper.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("start 完成 总耗时="), std::string::npos);
  EXPECT_NE(log->find("[diag] stop 原因=external 模式=tun 子进程=退出码=0"), std::string::npos)
      << *log;
  struct stat st {};
  ASSERT_EQ(::stat((sandbox.home() / ".zorv-cli").c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the nine permission bits before
  // the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, kUser);
}

// A stop that lands while the periodic DNS re-check runs leaves no takeover behind: the
// re-check's outcome belongs to the takeover that the stop ended.
TEST_F(SupervisorTest, AStopDuringTheDnsRecheckLeavesNoTakeoverBehind) {
  // Swapped in before make(), because the Supervisor gets a copy of the pointer and would not
  // notice a later change.
  auto fake = std::make_shared<base::FakeClock>(base::FakeClock::Pace::kJumpToWake);
  clock = fake;
  auto supervisor = make();
  supervisor->record_rules(supervisor->ensure_rules_staged(), std::chrono::milliseconds(1));
  auto started = supervisor->start(kConfig, kUser);
  ASSERT_TRUE(started) << started.error().message;

  // Six seconds are enough to make the re-check due, so the status() call below runs into it.
  fake->advance(std::chrono::seconds(6));
  dns->hold_checks();
  // status() blocks inside the fake until release_checks(), so it needs a thread of its own while
  // this one performs the stop.
  std::thread status([&] { (void)supervisor->status(); });
  // The stop may come only once the re-check is surely under way; otherwise it could finish first
  // and the overlap would not be tested.
  ASSERT_TRUE(dns->wait_for_held_check());
  supervisor->stop_child("external");
  // Released only after the stop, so the re-check's outcome arrives when its takeover has already
  // ended. The join makes sure that status() is done with that outcome before the expectations
  // look.
  dns->release_checks();
  status.join();

  EXPECT_FALSE(supervisor->last_dns()) << "a state outliving its takeover";
  EXPECT_FALSE(supervisor->dns_via());
}

TEST_F(SupervisorTest, CoreRefusalLeavesNoConfiguration) {
  auto supervisor = make();
  // Makes the stub core's configuration check fail with padded text. The message expected below
  // has it trimmed: "  FATAL decode config: bad  \n" becomes "FATAL decode config: bad" behind the
  // Supervisor's own prefix.
  sandbox.set_knobs("stub-core", {{"check", {{"stderr", "  FATAL decode config: bad  \n"}}}});
  std::string config = kConfig;
  // This configuration names no rule set, so the test can do without staging the rules.
  auto started = supervisor->start(
      R"({"inbounds":[{"type":"tun","tag":"t"}],"outbounds":[{"type":"direct","tag":"d"}]})",
      kUser);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "tun_start_failed");
  EXPECT_EQ(started.error().message, "配置校验没过：FATAL decode config: bad");
  EXPECT_FALSE(fs::exists(supervisor->config_path()));
}

TEST_F(SupervisorTest, ConcurrentStagingsBothSucceed) {
  // The start-up prewarm and the first start stage at the same time.
  auto supervisor = make();
  // Sized before the threads start, so each thread fills its own element and the vector does not
  // move underneath them. The optional gives an element an empty state until its thread has
  // written it.
  std::vector<std::optional<protocol::Result<fs::path>>> results(4);
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results) {
    threads.emplace_back([&] { result = supervisor->resolve_runtime(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(*result) << (*result).error().message;
    // All callers must end up with the same path, whichever of them did the staging.
    EXPECT_EQ(**result, **results[0]);
  }
  const fs::path staged = **results[0];
  // The seal is checked against the name of the folder that holds the staged core.
  EXPECT_TRUE(verify_staged_runtime_seal(staged, staged.parent_path().filename().string()));
}

// The steps build on the disk state left by the ones before them, so their order matters. A new
// make() stands for a restarted helper that has only the disk to go by.
TEST_F(SupervisorTest, StagingSealsReusesAndRestages) {
  auto supervisor = make();
  auto first = supervisor->resolve_runtime();
  ASSERT_TRUE(first) << first.error().message;
  const fs::path staged = *first;
  EXPECT_TRUE(verify_staged_runtime_seal(staged, staged.parent_path().filename().string()));

  // A seal hit on a fresh Supervisor returns without reading the bundle: a bundle core that is
  // now unreadable does not matter.
  auto second = make();
  {
    // The first call on this Supervisor runs while the bundle's core still has its normal mode;
    // only the second call meets mode 0000.
    auto warm = second->resolve_runtime();
    ASSERT_TRUE(warm);
  }
  const fs::path bundle_core = app / "Contents/Resources/runtime/sing-box";
  ::chmod(bundle_core.c_str(), 0000);
  auto hit = second->resolve_runtime();
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_EQ(*hit, staged);
  ::chmod(bundle_core.c_str(), 0755);

  // A staged copy with a widened mode fails both checks and is staged anew.
  ::chmod(staged.c_str(), 0775);
  // The bundle has not changed, so the new copy lands at the same path; the mode read there must
  // be back from 0775 to 0755.
  auto third = make()->resolve_runtime();
  ASSERT_TRUE(third) << third.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A changed core in the bundle gets a new staged folder; pruning keeps only the current one.
  fs::remove(bundle_core);
  { std::ofstream(bundle_core) << "#!/bin/sh\nexit 0\n"; }
  ::chmod(bundle_core.c_str(), 0755);
  auto changed = make()->resolve_runtime();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_NE(changed->parent_path(), staged.parent_path());
  // The second argument is the name of the folder to keep, here that of the changed core, so the
  // first staged folder goes.
  prune_staged_runtimes(support / "runtime", changed->parent_path().filename().string());
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  EXPECT_TRUE(fs::exists(*changed));

  // Signed by someone else: the staged folder is removed.
  signature_error = "签名不满足我们的要求（OSStatus -67050）";
  { std::ofstream(bundle_core, std::ios::app) << "# changed\n"; }
  // The appended line gives the core new content, so no staged copy fits and the signature check
  // has to run. Its text comes back behind the Supervisor's prefix.
  auto refused = make()->resolve_runtime();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "运行时签名校验未通过：签名不满足我们的要求（OSStatus -67050）");
}

TEST_F(SupervisorTest, BundleOutsideApplicationsIsRefused) {
  const fs::path image = sandbox.root() / "Volumes/zorv/zorv-cli.app";
  fs::create_directories(image.parent_path());
  // The whole bundle is copied, so its location is the only thing that sets it apart from the
  // accepted one.
  fs::copy(app, image, fs::copy_options::recursive);
  auto supervisor = make(image / "Contents/MacOS/zorv-cli-helper");
  auto result = supervisor->resolve_runtime();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "runtime_missing");
  EXPECT_EQ(result.error().message,
            "Zorv 需要从「应用程序」文件夹里打开。请先把 Zorv 拖进「应用程序」，再从那里启动。");
  // The rules come from the same bundle and are refused with the same code.
  auto rules = supervisor->ensure_rules_staged();
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().code, "runtime_missing");
}

TEST_F(SupervisorTest, RulesStagingFastPathAndTamperedArchive) {
  auto supervisor = make();
  ASSERT_TRUE(supervisor->ensure_rules_staged());
  const fs::path current = support / "rules/current";
  EXPECT_EQ(*base::read_file(current / ".version"), "2026.12.01");
  EXPECT_EQ(supervisor->rule_index().size(), 2u);

  // The recorded digest matches: nothing is unpacked, even over changed files.
  { std::ofstream(current / "geosite-cn.srs") << "changed"; }
  ASSERT_TRUE(supervisor->ensure_rules_staged());
  EXPECT_EQ(*base::read_file(current / "geosite-cn.srs"), "changed");

  // An archive with one byte changed is refused and "current" stays.
  const fs::path archive = app / "Contents/Resources/resources/rules/zorv-rules-20261201.tar.zst";
  std::string bytes = *base::read_file(archive);
  fs::remove(archive);
  // Flipping one bit in the middle keeps the archive's length, so its size cannot give the change
  // away.
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(base::write_file(archive, bytes));
  auto tampered = supervisor->ensure_rules_staged();
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message, "规则数据不可用：规则归档的哈希与编译进 helper 的值不符");
  // The digest recorded by the earlier staging is still in place, so the refusal did not clear the
  // folder.
  EXPECT_TRUE(fs::exists(current / ".archive-sha256"));
}

// The second argument is the current time in seconds. The calls share one record file, so each
// builds on the stamps left by the one before.
TEST(StartRecord, CrashLoopGuard) {
  zorv_sim::testing::SandboxEnv sandbox;
  const fs::path& dir = sandbox.root();
  const fs::path record = dir / "helper-starts";
  ASSERT_TRUE(base::write_file(record, "100\nnot a number\n200", 0644));
  // At 10000 the stamps 100 and 200 are 9900 and 9800 s old and fall out of the window, as does
  // the line that is no number. Only the new start is left in the record.
  EXPECT_FALSE(crash_loop_tripped_now(dir, 10000));
  EXPECT_EQ(*base::read_file(record), "10000");

  EXPECT_FALSE(crash_loop_tripped_now(dir, 10100));
  // At 10200 the earlier starts are 200 and 100 s old, so this is the third one in the window.
  EXPECT_TRUE(crash_loop_tripped_now(dir, 10200)) << "third start within 600 s";
  // A start that trips the guard is not written down: 10200 is missing here.
  EXPECT_EQ(*base::read_file(record), "10000\n10100");
  EXPECT_TRUE(crash_loop_tripped_now(dir, 10300)) << "and the fourth";

  // A stamp in the near future counts as age 0; one far in the future is dropped.
  ASSERT_TRUE(base::write_file(record, "20100\n99999999", 0644));
  // 20100 lies 100 s ahead and counts as one recent start. Together with the present one that
  // makes two, which is below the limit of three.
  EXPECT_FALSE(crash_loop_tripped_now(dir, 20000));
  EXPECT_EQ(*base::read_file(record), "20100\n20000");

  clear_start_record(dir);
  // The stamp just added, 20000, is gone, while the older entry stays.
  EXPECT_EQ(*base::read_file(record), "20100");
}

}  // namespace
}  // namespace zorv_tun::helper::macos
