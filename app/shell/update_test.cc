/*
 * Drives the update manager through whole flows: a loopback HTTPS server offers packages signed
 * with keys made at test time, and the installer works on a bundle inside a sandbox. A scripted
 * facility stands in where a test needs a download that blocks or an installation that throws.
 * Downloads run on the runtime's pool, so tests first wait for an event or poll the snapshot and
 * only then assert. The start-up tests swap the real clock for a fake one and move time by hand.
 */
#include "app/shell/update.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/shell/testing/update_testing.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net/testing/trusting_client.h"
#include "base/testing/capture_sink.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv_cli_lib::testing::MinisignKeys;
using zorv_cli_lib::testing::UpdateServer;

struct Event {
  std::string name;
  base::ordered_json payload;
  base::Clock::SteadyTime at;
};

// Every event the manager emits, with the time of the manager's clock.
class EventLog {
 public:
  explicit EventLog(base::Clock& clock) : m_clock(clock) {}
  // The returned function refers to this log, so the log must outlive the manager's last emission.
  // It is called from pool threads as well as the test's own, hence the mutex.
  UpdateManager::Emitter emitter() {
    return [this](std::string_view name, const base::ordered_json& payload) -> base::Result<void> {
      std::lock_guard lock(m_mutex);
      // The name arrives as a view and the payload as a reference, so both are copied to outlast
      // the call.
      m_events.push_back({std::string(name), payload, m_clock.now()});
      m_changed.notify_all();
      return {};
    };
  }
  // Waits (up to 30 s) for an event of that name.
  bool wait_for(std::string_view name) {
    std::unique_lock lock(m_mutex);
    // Searches the whole log, so an event that came before the call counts. For the same reason it
    // cannot await a second event of the same name: poll the snapshot for that, or use a fresh
    // log.
    return m_changed.wait_for(lock, 30s, [&] {
      for (const auto& e : m_events) {
        if (e.name == name) return true;
      }
      return false;
    });
  }
  // Returns copies made under the lock, so a test can index them while further events arrive.
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(m_mutex);
    std::vector<Event> out;
    for (const auto& e : m_events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Names in order of arrival, which lets a test check which event came last or that none came.
  std::vector<std::string> names() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_events) out.push_back(e.name);
    return out;
  }

 private:
  base::Clock& m_clock;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

std::string snapshot_text(const Snapshot& snapshot) { return snapshot.to_json().dump(); }

using base::eventually;

class UpdateFlowTest : public ::testing::Test {
 protected:
  // `events` refers to the clock owned by `runtime`, which works because `runtime` is declared,
  // and so built, before it.
  explicit UpdateFlowTest(std::shared_ptr<base::Clock> clock = base::real_clock())
      : runtime(std::move(clock)), events(runtime.clock()) {}

  // A manager of version 1.0.7 that emits into `events`; without a source, its updater reads
  // the test server's manifest and trusts `keys`.
  std::shared_ptr<UpdateManager> make(UpdateManager::UpdaterSource source = {}) {
    return make_emitting_to(events, std::move(source));
  }
  // The same, emitting into `log`: for a test that makes a manager for each of its cases.
  std::shared_ptr<UpdateManager> make_emitting_to(EventLog& log,
                                                  UpdateManager::UpdaterSource source = {}) {
    if (!source) {
      // Runs at each check rather than when the manager is made. It reads the fixture's server and
      // keys, so the fixture must still exist then.
      source = [this]() -> updater::UpdaterResult<std::shared_ptr<updater::Updater>> {
        return updater::SandboxUpdater::create(updater::Config{.endpoint = server.manifest_url(),
                                                               .public_key = keys.public_key(),
                                                               .current_version = "1.0.7"},
                                               *fetch::client_trusting(server.ca_pem()));
      };
    }
    return UpdateManager::create(
        UpdateManager::Deps{std::move(source), "1.0.7", log.emitter(), &runtime});
  }
  // Serves version 1.0.8 as `package`, signed by `signer`.
  void publish(const std::string& package, const MinisignKeys& signer) {
    // The signature covers exactly the bytes served. A `signer` other than `keys` gives a package
    // that downloads normally but is refused by `install`.
    server.set_package(package);
    server.set_manifest(server.manifest_for("1.0.8", signer.sign(package)));
  }
  fs::path bundle() const { return sandbox.root() / "Applications" / "zorv-cli.app"; }
  // The file's content is the version text, so reading it back after an installation shows that
  // the new bundle is in place.
  std::string good_package() {
    return testing::bundle_package("zorv-cli.app", {{"Contents/MacOS/zorv-cli", "1.0.8"}});
  }

  // Members are built in this order and destroyed in reverse, so the sandbox exists before the
  // keys, server and runtime and goes after them.
  zorv_sim::testing::SandboxEnv sandbox;
  MinisignKeys keys;
  UpdateServer server;
  base::Runtime runtime;
  EventLog events;
};

TEST_F(UpdateFlowTest, ManualCheckDownloadsInstallsAndThenStaysRestartRequired) {
  auto manager = make();
  // Compares the whole text, which pins the key order and the nulls as well as the values.
  EXPECT_EQ(
      snapshot_text(app_update_status(*manager)),
      R"({"status":"idle","currentVersion":"1.0.7","version":null,"notes":null,"size":null,"percent":null,"error":null})");
  const std::string package = good_package();
  publish(package, keys);

  // Size and percent are null here however fast the download is, because the answer is taken
  // before its job is posted.
  Snapshot found = app_update_check(*manager, true);
  EXPECT_EQ(
      snapshot_text(found),
      R"({"status":"downloading","currentVersion":"1.0.7","version":"1.0.8","notes":"修复若干问题","size":null,"percent":null,"error":null})");
  ASSERT_TRUE(events.wait_for(kReadyEvent));
  EXPECT_EQ(events.named(kReadyEvent)[0].payload.dump(),
            base::ordered_json(
                {{"version", "1.0.8"}, {"notes", "修复若干问题"}, {"size", package.size()}})
                .dump());
  Snapshot ready = manager->snapshot();
  EXPECT_EQ(ready.status, UpdateStatus::kReady);
  EXPECT_EQ(ready.size, package.size());
  // The percent is a double, so it is written as 100.0 and not as 100.
  EXPECT_EQ(ready.to_json()["percent"].dump(), "100.0");
  // A check while ready changes nothing and fetches nothing.
  const int fetched = server.manifest_requests();
  EXPECT_EQ(manager->check(true).status, UpdateStatus::kReady);
  EXPECT_EQ(server.manifest_requests(), fetched);

  ASSERT_TRUE(app_update_install(*manager));
  EXPECT_EQ(*base::read_file(bundle() / "Contents" / "MacOS" / "zorv-cli"), "1.0.8");
  EXPECT_EQ(events.named(kRestartRequiredEvent).size(), 1u);
  EXPECT_EQ(events.named(kRestartRequiredEvent)[0].payload.dump(), R"({"version":"1.0.8"})");
  EXPECT_EQ(manager->snapshot().status, UpdateStatus::kRestartRequired);
  // Neither a manual nor an automatic check leaves this state, and the unchanged request count
  // below shows that neither reached the server.
  EXPECT_EQ(manager->check(true).status, UpdateStatus::kRestartRequired);
  EXPECT_EQ(manager->check(false).status, UpdateStatus::kRestartRequired);
  EXPECT_EQ(server.manifest_requests(), fetched);
  EXPECT_EQ(app_update_install(*manager).error(), "UPDATE_NOT_READY");
}

TEST_F(UpdateFlowTest, ProgressIsThrottledToOneEventPer100Milliseconds) {
  // The padding only makes the download long: over 60 pieces of 1000 bytes with 3 ms between them
  // take at least 180 ms, more than one progress interval. The package is not installed here.
  const std::string package = good_package() + std::string(60000, '\0');
  for (bool declare : {true, false}) {
    SCOPED_TRACE(declare ? "with length" : "without length");
    // Each round has its own log; in a shared one, the first round's ready event would end the
    // second round's wait at once.
    EventLog local(runtime.clock());
    auto manager = make_emitting_to(local);
    server.set_manifest(server.manifest_for("1.0.8", keys.sign(package)));
    server.set_package(package, declare, 1000);
    server.set_chunk_pause(3ms);
    const auto started = runtime.clock().now();
    // An automatic check downloads too, and its progress and ready events are sent like those of a
    // manual one. Only failures are kept quiet.
    ASSERT_EQ(manager->check(false).status, UpdateStatus::kDownloading);
    ASSERT_TRUE(local.wait_for(kReadyEvent));
    const auto elapsed = runtime.clock().now() - started;
    auto progress = local.named(kProgressEvent);
    ASSERT_FALSE(progress.empty());  // the first chunk always reports
    // The receiver's own time stamps can sit closer together than the manager's readings when
    // a thread is held up between the two, so the bound is on the count: after the first
    // event, at most one per interval of the whole download.
    EXPECT_LE(static_cast<std::int64_t>(progress.size() - 1), elapsed / kProgressInterval)
        << progress.size() << " events in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    for (const auto& e : progress) {
      const auto& percent = e.payload["percent"];
      if (declare) {
        ASSERT_TRUE(percent.is_number()) << e.payload.dump();
        // The last chunk reports 100 only when an interval has passed since the one before.
        EXPECT_LE(percent.get<double>(), 100.0);
      } else {
        EXPECT_TRUE(percent.is_null()) << e.payload.dump();
      }
    }
    // The ready event comes last.
    EXPECT_EQ(local.names().back(), kReadyEvent);
    // The size is known in both rounds, because the manager takes it from the finished package and
    // not from the declared length.
    EXPECT_EQ(manager->snapshot().size, package.size());
  }
}

TEST_F(UpdateFlowTest, FailedChecksAndDownloadsReportOnlyWhenManual) {
  struct Case {
    const char* name;
    bool manual;
    bool download_fails;
  };
  // Covers both places a flow can fail, each with and without the manual flag, since the flag
  // alone decides whether the failure is shown.
  for (const Case& c :
       {Case{"check, automatic", false, false}, Case{"check, manual", true, false},
        Case{"download, automatic", false, true}, Case{"download, manual", true, true}}) {
    SCOPED_TRACE(c.name);
    EventLog local(runtime.clock());
    auto manager = make_emitting_to(local);
    if (c.download_fails) {
      // The manifest itself is good, so the check succeeds and the failure comes from the package
      // address, which the server answers with 404.
      server.set_manifest(
          {{"version", "1.0.8"}, {"url", server.package_url() + "-missing"}, {"signature", "x"}});
      ASSERT_EQ(manager->check(c.manual).status, UpdateStatus::kDownloading);
      // The download thread sets the status before it emits the failure event.
      ASSERT_TRUE(eventually([&] {
        return manager->snapshot().status != UpdateStatus::kDownloading &&
               (!c.manual || !local.named(kFailedEvent).empty());
      }));
    } else {
      server.set_manifest(base::json::object(), 500);
      // A failing check ends inside this call, so there is nothing to wait for, unlike the
      // download branch.
      manager->check(c.manual);
    }
    const std::string code = c.download_fails ? "DOWNLOAD_FAILED" : "CHECK_FAILED";
    const std::string message = c.download_fails
                                    ? "the update download answered HTTP 404 Not Found"
                                    : "the update server answered HTTP 500 Internal Server Error";
    Snapshot after = manager->snapshot();
    if (c.manual) {
      EXPECT_EQ(after.status, UpdateStatus::kError);
      EXPECT_EQ(after.error, message);
      ASSERT_EQ(local.named(kFailedEvent).size(), 1u);
      EXPECT_EQ(local.named(kFailedEvent)[0].payload.dump(),
                base::ordered_json({{"code", code}, {"message", message}}).dump());
    } else {
      EXPECT_EQ(after.status, UpdateStatus::kIdle);
      EXPECT_EQ(after.error, std::nullopt);
      // Not even a progress event is expected, since the failed request delivers no piece of a
      // package.
      EXPECT_TRUE(local.names().empty());
    }
    // The version found by the check is cleared as well, also when it was the download that
    // failed.
    EXPECT_EQ(after.version, std::nullopt);
  }
  // No facility at all is a failed check too.
  auto without = make([]() -> updater::UpdaterResult<std::shared_ptr<updater::Updater>> {
    return base::fail(std::string("这个版本没有配置应用更新（缺少更新公钥）"));
  });
  EXPECT_EQ(without->check(true).error, "这个版本没有配置应用更新（缺少更新公钥）");
  // The cases above wrote to logs of their own, so the first failure in `events` is this one.
  EXPECT_EQ(events.named(kFailedEvent).at(0).payload.dump(),
            R"({"code":"CHECK_FAILED","message":"这个版本没有配置应用更新（缺少更新公钥）"})");
}

TEST_F(UpdateFlowTest, APackageThatDoesNotVerifyIsDroppedAndFetchedAgain) {
  auto manager = make();
  MinisignKeys stranger;
  const std::string package = good_package();
  // Signed with a key the updater does not trust. The flow still reaches ready, because the
  // signature is only checked during `install`.
  publish(package, stranger);
  manager->check(true);
  ASSERT_TRUE(events.wait_for(kReadyEvent));
  const auto before = events.names().size();

  auto refused = app_update_install(*manager);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update was signed with a different key");
  Snapshot after = manager->snapshot();
  EXPECT_EQ(after.status, UpdateStatus::kError);
  EXPECT_EQ(after.error, "the update was signed with a different key");
  EXPECT_EQ(after.version, std::nullopt);
  // A refused installation is reported through the result and the snapshot alone.
  EXPECT_EQ(events.names().size(), before);  // no event
  // A file of the bundle that was there before: the refusal must leave the installed application
  // as it was.
  EXPECT_TRUE(fs::exists(bundle() / "Contents" / "Resources" / "runtime" / "sing-box"));
  EXPECT_EQ(app_update_install(*manager).error(), "UPDATE_NOT_READY");

  // The next check downloads the package anew; once properly signed it installs.
  publish(package, keys);
  EXPECT_EQ(manager->check(true).status, UpdateStatus::kDownloading);
  // Polls the status, because the log already holds the first download's ready event and
  // `wait_for` would return at once.
  ASSERT_TRUE(eventually([&] { return manager->snapshot().status == UpdateStatus::kReady; }));
  // Two requests show that the refused bytes were dropped and the package was fetched again.
  EXPECT_EQ(server.package_requests(), 2);
  EXPECT_TRUE(app_update_install(*manager));
}

TEST_F(UpdateFlowTest, AFailedInstallationKeepsThePackageReady) {
  auto manager = make();
  // Signed, but holds no bundle folder of the right name.
  publish(testing::bundle_package("other.app", {{"Contents/x", "x"}}), keys);
  manager->check(true);
  ASSERT_TRUE(events.wait_for(kReadyEvent));
  // The second attempt proves that the first gave the package back: without its bytes the answer
  // would be `UPDATE_NOT_READY`. The single request checked below shows that it was not downloaded
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = app_update_install(*manager);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update package holds no zorv-cli.app folder");
    EXPECT_EQ(manager->snapshot().status, UpdateStatus::kReady);
  }
  EXPECT_EQ(server.package_requests(), 1);
}

// A facility whose steps the test controls.
class ScriptedUpdater final : public updater::Updater {
 public:
  updater::UpdaterResult<std::optional<updater::Update>> check() override {
    return std::optional<updater::Update>(updater::Update{.version = "2.0.0"});
  }
  updater::UpdaterResult<std::string> download(const updater::Update&,
                                               const updater::ChunkCallback& on_chunk,
                                               std::stop_token) override {
    // A declared length of zero takes the branch that avoids the division. As the first chunk it
    // is always reported, so the test can wait for it to know that the download is under way.
    on_chunk(0, 0);
    // Holds the download until the test sets the promise. A promise gives out its future only
    // once, so each instance serves a single download.
    release.get_future().wait();
    return std::string("bytes");
  }
  updater::UpdaterResult<void> verify(const updater::Update&, std::string_view) override {
    return {};
  }
  updater::UpdaterResult<void> install(const updater::Update&, std::string_view) override {
    // Thrown rather than returned, to reach the path where the blocking job itself fails and the
    // package is lost.
    throw std::runtime_error("boom");
  }
  std::promise<void> release;
};

TEST_F(UpdateFlowTest, ChecksDuringADownloadAnswerItAndAnAbortedInstallEndsInError) {
  auto scripted = std::make_shared<ScriptedUpdater>();
  int created = 0;
  auto manager = make([&]() -> updater::UpdaterResult<std::shared_ptr<updater::Updater>> {
    // Counts how often the manager asks for a facility: a check during a download must answer
    // before it gets that far.
    ++created;
    return std::shared_ptr<updater::Updater>(scripted);
  });
  ASSERT_EQ(manager->check(true).status, UpdateStatus::kDownloading);
  ASSERT_TRUE(events.wait_for(kProgressEvent));
  EXPECT_EQ(events.named(kProgressEvent)[0].payload.dump(), R"({"percent":0.0})");  // length 0
  EXPECT_EQ(manager->check(true).status, UpdateStatus::kDownloading);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(app_update_install(*manager).error(), "UPDATE_NOT_READY");
  // Until this point the download cannot finish, so the checks and the refused install above
  // cannot race with the ready state.
  scripted->release.set_value();
  ASSERT_TRUE(events.wait_for(kReadyEvent));

  auto aborted = app_update_install(*manager);
  // The manager's own prefix followed by the text of the exception.
  EXPECT_EQ(aborted.error(), "安装任务异常结束：boom");
  Snapshot after = manager->snapshot();
  EXPECT_EQ(after.status, UpdateStatus::kError);
  EXPECT_EQ(after.error, "安装任务异常结束：boom");
  EXPECT_EQ(after.version, std::nullopt);
}

class StartupCheckTest : public UpdateFlowTest {
 protected:
  // Static because the base class is constructed before the members of this one, so an ordinary
  // member could not be passed to it yet. The tests therefore share one clock, and its time
  // carries over from one to the next.
  StartupCheckTest() : UpdateFlowTest(clock) {}
  static inline std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
};

TEST_F(StartupCheckTest, RunsTenSecondsAfterStartAndStaysSilentOnFailure) {
  base::log::CaptureSink log;
  server.set_manifest(base::json::object(), 500);
  auto manager = make();
  manager->spawn_startup_check();
  // The wait must have begun before time moves; otherwise the 10 s would be counted from after the
  // advance.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(9s);
  // At 9 of the 10 seconds the job must still be asleep and the server untouched; the last second
  // lets it go.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(server.manifest_requests(), 0);
  clock->advance(1s);
  // A failed automatic check sends no event, so the test looks for its log line instead.
  ASSERT_TRUE(eventually([&] {
    return log.text().find("应用更新：CHECK_FAILED：the update server answered HTTP 500") !=
           std::string::npos;
  }));
  EXPECT_NE(log.text().find("INFO zorv_cli_lib::update 应用更新：开始检查（manual=false）"),
            std::string::npos);
  EXPECT_EQ(manager->snapshot().status, UpdateStatus::kIdle);
  EXPECT_TRUE(events.names().empty());
  EXPECT_EQ(server.manifest_requests(), 1);
}

TEST_F(StartupCheckTest, ShutdownEndsTheWait) {
  auto manager = make();
  manager->spawn_startup_check();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  manager->shutdown();
  // No sleeper left means that the stop request ended the wait, as the clock has not moved.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  // Passes the time at which the check would have run, to show that a stopped wait makes no
  // request.
  clock->advance(10s);
  EXPECT_EQ(server.manifest_requests(), 0);
}

}  // namespace
}  // namespace zorv_cli_lib::update
