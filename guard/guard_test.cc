#include "guard/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "base/fs.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/testing/capture_sink.h"
#include "base/testing/fake_clock.h"
#include "guard/run.h"
#include "sysproxy/lease.h"

namespace zorv_cli_proxy_guard {
namespace {

namespace fs = std::filesystem;
namespace shared_lease = zorv_cli_lib::proxy::lease;

// The settings in force as one endpoint, and what a restore does to them.
class FakeBackend : public guard::GuardBackend {
 public:
  std::optional<std::string> now;
  std::optional<std::string> after_restore;
  std::optional<std::string> fail_current;
  std::optional<std::string> fail_restore;
  std::optional<std::string> fail_in_use;
  std::function<void()> on_current;  // runs inside the first `current`
  int restores = 0;

  guard::BackendResult<std::optional<std::string>> current() override {
    if (on_current) std::exchange(on_current, nullptr)();
    if (fail_current) return base::fail(*fail_current);
    return now;
  }
  guard::BackendResult<bool> endpoint_in_use(const std::string& endpoint) override {
    if (fail_in_use) return base::fail(*fail_in_use);
    return now == endpoint;
  }
  guard::BackendResult<void> restore(const base::json&) override {
    ++restores;
    if (fail_restore) return base::fail(*fail_restore);
    now = after_restore;
    return {};
  }
  std::optional<std::string> original_endpoint(const base::json& payload) override {
    if (payload.contains("first")) return payload["first"].get<std::string>();
    return std::nullopt;
  }
};

class GuardCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-guard-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_tmp = tmpl;
    dir = m_tmp / ".zorv-cli";
  }
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(m_tmp);
  }
  std::string write_lease(const base::json& payload) {
    auto lease = shared_lease::ProxyLease::make("macos", "127.0.0.1:17890", payload);
    EXPECT_TRUE(shared_lease::write_lease(dir / "proxy-lease.json", lease));
    return lease.lease_id;
  }
  base::json report() {
    auto text = base::read_file(dir / "proxy-recovery-report.json");
    return text ? base::parse_json(*text).value_or(base::json()) : base::json();
  }
  bool lease_exists() { return fs::exists(dir / "proxy-lease.json"); }

  fs::path m_tmp;
  fs::path dir;
  FakeBackend backend;
};

TEST_F(GuardCheckTest, NoLeaseAndHeldLock) {
  EXPECT_EQ(guard::check_once(dir, backend).kind, guard::CheckOutcome::Kind::NoLease);
  write_lease({});
  auto held = shared_lease::FileLock::try_exclusive(dir / "proxy-lease.lock");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(guard::check_once(dir, backend).kind, guard::CheckOutcome::Kind::Busy);
  EXPECT_TRUE(lease_exists());
  EXPECT_TRUE(report().is_null());
}

TEST_F(GuardCheckTest, Outcomes) {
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
      {"restored", "127.0.0.1:17890", had_corp, "corp:3128", {}, {}, "restored", "corp:3128", nullptr, false},
      {"already back", "corp:3128", had_corp, {}, {}, {}, "already_restored", "corp:3128", nullptr, false},
      {"no proxy and none before", {}, base::json::object(), {}, {}, {}, "already_restored", nullptr, nullptr, false},
      {"someone else's proxy", "other:8080", had_corp, {}, {}, {}, "left_alone", "other:8080", nullptr, false},
      {"no proxy but one before", {}, had_corp, {}, {}, {}, "left_alone", nullptr, nullptr, false},
      {"restore fails", "127.0.0.1:17890", had_corp, {}, "boom", {}, "failed", "127.0.0.1:17890",
       "还原系统代理失败：boom", true},
      {"verification fails", "127.0.0.1:17890", had_corp, "corp:3128", {}, "bad", "failed", "corp:3128",
       "校验系统代理失败：bad", true},
      {"still in use", "127.0.0.1:17890", had_corp, "127.0.0.1:17890", {}, {}, "failed", "127.0.0.1:17890",
       "还原后 127.0.0.1:17890 仍被网络服务使用", true},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "proxy-recovery-report.json");
    write_lease(c.payload);
    backend = FakeBackend{};
    backend.now = c.now;
    backend.after_restore = c.after_restore;
    backend.fail_restore = c.fail_restore;
    backend.fail_in_use = c.fail_in_use;
    const auto outcome = guard::check_once(dir, backend);
    ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::Report) << c.name;
    const base::json written = report();
    EXPECT_EQ(written["status"], c.status) << c.name;
    EXPECT_EQ(written["endpoint"], "127.0.0.1:17890") << c.name;
    EXPECT_EQ(written["current"], c.current) << c.name;
    EXPECT_EQ(written["error"], c.error) << c.name;
    EXPECT_EQ(written["source"], "watchdog") << c.name;
    EXPECT_EQ(lease_exists(), c.lease_kept) << c.name;
    fs::remove(dir / "proxy-lease.json");
  }
}

TEST_F(GuardCheckTest, ReportFileForm) {
  write_lease({{"first", "corp:3128"}});
  backend.now = "corp:3128";
  guard::check_once(dir, backend);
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
  backend.now = "127.0.0.1:17890";
  base::log::CaptureSink log;
  const auto outcome = guard::check_once(dir, backend);
  ASSERT_EQ(outcome.kind, guard::CheckOutcome::Kind::Report);
  EXPECT_FALSE(lease_exists());
  EXPECT_EQ(report()["status"], "failed");
  EXPECT_EQ(report()["endpoint"], "");
  EXPECT_EQ(report()["error"], "代理租约无法解析：missing field `lease_id`");
  EXPECT_NE(log.text().find("ERROR zorv_cli_proxy_guard::guard 看门狗读到损坏的租约，交由下次启动恢复："),
            std::string::npos);
  EXPECT_EQ(backend.restores, 0);
}

TEST_F(GuardCheckTest, UnreadableCurrentKeepsLease) {
  write_lease({{"first", "corp:3128"}});
  backend.fail_current = "no tool";
  guard::check_once(dir, backend);
  EXPECT_EQ(report()["error"], "读取系统代理失败：no tool");
  EXPECT_TRUE(report()["current"].is_null());
  EXPECT_TRUE(lease_exists());
}

TEST_F(GuardCheckTest, LeaseReplacedOrRemovedDuringThePass) {
  write_lease({{"first", "corp:3128"}});
  backend.now = "127.0.0.1:17890";
  backend.on_current = [&] { write_lease({{"first", "corp:3128"}}); };
  EXPECT_EQ(guard::check_once(dir, backend).kind, guard::CheckOutcome::Kind::Busy);
  EXPECT_EQ(backend.restores, 0);
  EXPECT_TRUE(report().is_null());

  backend.on_current = [&] { fs::remove(dir / "proxy-lease.json"); };
  EXPECT_EQ(guard::check_once(dir, backend).kind, guard::CheckOutcome::Kind::NoLease);
  EXPECT_EQ(backend.restores, 0);
}

TEST_F(GuardCheckTest, UnwritableFolderKeepsLeaseAndStillReports) {
  if (::geteuid() == 0) {
    // Root ignores folder modes; make the report's name a folder instead.
    fs::create_directories(dir / "proxy-recovery-report.json" / "x");
  }
  write_lease({{"first", "corp:3128"}});
  ::chmod(dir.c_str(), 0500);
  backend.now = "127.0.0.1:17890";
  backend.after_restore = "corp:3128";
  base::log::CaptureSink log;
  const auto outcome = guard::check_once(dir, backend);
  EXPECT_EQ(outcome.kind, guard::CheckOutcome::Kind::Report);
  EXPECT_EQ(outcome.report->status, RecoveryStatus::Restored);
  EXPECT_TRUE(lease_exists());
  EXPECT_NE(log.text().find("看门狗写恢复报告失败（交由下次启动恢复）："), std::string::npos);
}

TEST(GuardLoop, EndsAfterThreeChecksWithoutLease) {
  char tmpl[] = "/tmp/zorv-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = fs::path(tmpl) / ".zorv-cli";
  FakeBackend backend;
  base::FakeClock clock;
  auto done = std::async(std::launch::async, [&] { return run::loop(dir, backend, clock); });
  // Each pause is one second on the fake clock; keep moving it until the loop has ended.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(100))) {
      clock.advance(std::chrono::seconds(1));
    }
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  fs::remove_all(tmpl);
}

TEST(GuardLog, LongLinesAreCutAtACharacterBoundary) {
  const std::string ascii(10000 - 8, 'a');  // "[INFO] " + text + "\n" is 10000 bytes
  const std::string line = run::FileLogger::format_line(base::log::Level::kInfo, ascii);
  EXPECT_EQ(line.substr(0, 8128), ("[INFO] " + ascii).substr(0, 8128));
  EXPECT_EQ(line.substr(8128), "…[truncated 1872 bytes]\n");

  std::string chinese = "[INFO] ";
  while (chinese.size() < 9000) chinese += "看";  // three bytes each
  const std::string cut = run::FileLogger::format_line(base::log::Level::kInfo, chinese.substr(7));
  const std::size_t kept = cut.find("…[truncated");
  EXPECT_LT(kept, 8129u);
  EXPECT_EQ((kept - 7) % 3, 0u) << "no character is split";
  EXPECT_LE(cut.size(), 8192u);
  EXPECT_EQ(run::FileLogger::format_line(base::log::Level::kWarn, "x"), "[WARN] x\n");
}

TEST(GuardLog, BigLogIsCutToItsTailAtStart) {
  char tmpl[] = "/tmp/zorv-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path path = fs::path(tmpl) / "logs" / "proxy-guard.log";
  fs::create_directories(path.parent_path());
  std::string exact(1048576, 'x');
  for (std::size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
  ASSERT_TRUE(base::write_file(path, exact));
  EXPECT_EQ(run::open_log_file(path).size, 1048576u) << "exactly the limit is not cut";

  ASSERT_TRUE(base::write_file(path, exact + "y"));
  const auto opened = run::open_log_file(path);
  EXPECT_LE(opened.size, 262144u);
  const std::string kept = base::read_file(path).value();
  EXPECT_EQ(kept.size(), opened.size);
  EXPECT_EQ(kept.substr(0, 3), "xxx") << "begins right after a line break";
  EXPECT_EQ(kept.back(), 'y');
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zorv_cli_proxy_guard
