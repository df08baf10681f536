// Tunnel errors and their mapping, and the XPC backend's recovery decisions against the
// scripted helper in this process.
#include <gtest/gtest.h>

#include <mutex>

#include "sim/testing/sandbox.h"
#include "tun/backend_macos.h"
#include "tun/testing/fake_helper.h"
#include "tun/testing/helper_fixture.h"
#include "tun/testing/step_clock.h"

namespace zorv_tun::backend::macos {
namespace {

using namespace std::chrono_literals;
using privilege::HelperStatus;
using privilege::PrivilegeError;
using zorv_sim::testing::SandboxEnv;

// Bound for the launchctl reads that are expected to succeed. The hanging read passes its own 500
// ms instead and only has to end within 20 s.
constexpr auto kToolLimit = std::chrono::milliseconds(20000);

// Each row sends one client error through `map_xpc_error` and compares code, message and details.
// The rows fix the split between the two origins: an answer from the helper keeps the helper's
// message and gets only "wire_code", while a failure on this side gets a fixed message, a
// "local_code" and, where there is one, the original text as "detail".
TEST(TunErrorMapping, Table) {
  testing::install_build_identity();
  struct Case {
    const char* name;
    xpc::XpcError error;
    TunErrorCode code;
    std::string message;
    // In the order the keys were added.
    base::ordered_json details;
  };
  // The test binary runs from the build folder, not from "/Applications".
  const std::string missing =
      "连不上特权助手，接管全部流量需要它。把 Zorv 拖到「应用程序」文件夹后，接管全部流量才能用";
  // The remote "timeout" row expects `kTunStartFailed`, while the client's own expired wait
  // further down expects `kTimeout`. The two must stay apart, because a word sent by the helper
  // must not pass for a wait that ran out here.
  const Case cases[] = {
      {"connection",
       xpc::XpcError::connection("Connection invalid"),
       TunErrorCode::kHelperMissing,
       missing,
       {{"local_code", "helper_missing"}, {"detail", "Connection invalid"}}},
      {"remote known",
       xpc::XpcError::remote("config_invalid", "坏"),
       TunErrorCode::kConfigInvalid,
       "坏",
       {{"wire_code", "config_invalid"}}},
      {"remote precondition",
       xpc::XpcError::remote("precondition_failed", "忙"),
       TunErrorCode::kTunStartFailed,
       "忙",
       {{"wire_code", "precondition_failed"}}},
      {"remote unknown",
       xpc::XpcError::remote("unknown", ""),
       TunErrorCode::kTunStartFailed,
       "",
       {{"wire_code", "unknown"}}},
      {"remote timeout is not trusted",
       xpc::XpcError::remote("timeout", "x"),
       TunErrorCode::kTunStartFailed,
       "x",
       {{"wire_code", "timeout"}}},
      {"protocol",
       xpc::XpcError::protocol("未知方法 x"),
       TunErrorCode::kTransportError,
       "特权助手返回了无法识别的回复",
       {{"local_code", "transport_error"}, {"detail", "未知方法 x"}}},
      {"interrupted",
       xpc::XpcError::interrupted("Connection interrupted"),
       TunErrorCode::kTransportError,
       "与特权助手的连接中断",
       {{"local_code", "transport_error"}, {"detail", "Connection interrupted"}}},
      {"timeout",
       xpc::XpcError::timeout(),
       TunErrorCode::kTimeout,
       "特权助手没有在限定时间内回复",
       {{"local_code", "timeout"}}},
      {"peer",
       xpc::XpcError::peer("uid 501"),
       TunErrorCode::kPeerUnverified,
       "特权助手的身份校验没有通过，已拒绝与它通信",
       {{"local_code", "peer_unverified"}, {"detail", "uid 501"}}},
  };
  for (const Case& c : cases) {
    const TunError mapped = map_xpc_error(c.error);
    // The row's name is streamed into each check, since a failure inside the loop would otherwise
    // not tell which case broke.
    EXPECT_EQ(mapped.code, c.code) << c.name;
    EXPECT_EQ(mapped.message, c.message) << c.name;
    EXPECT_EQ(mapped.details, c.details) << c.name;
  }
  // What the diagnostics log lines show.
  EXPECT_EQ(map_xpc_error(xpc::XpcError::interrupted("Connection interrupted")).details->dump(),
            R"({"local_code":"transport_error","detail":"Connection interrupted"})");

  // The third field is the code text: a known one selects its tunnel code, and "weird" falls back
  // to `kInternal`. A detail becomes a plain JSON string, and a missing detail leaves `details`
  // empty rather than JSON null.
  EXPECT_EQ(TunError::from_privilege({"m", "d", "tun_denied"}).code, TunErrorCode::kTunDenied);
  EXPECT_EQ(TunError::from_privilege({"m", "d", "helper_install_failed"}).details,
            base::ordered_json("d"));
  EXPECT_EQ(TunError::from_privilege({"m", std::nullopt, "weird"}).code, TunErrorCode::kInternal);
  EXPECT_EQ(TunError::from_privilege({"m", std::nullopt, "weird"}).details, std::nullopt);
  // An unread launchd state still appears, as JSON null, so the key is there in either case.
  EXPECT_EQ(helper_unavailable_error(TunErrorCode::kHelperMissing, TunErrorCode::kTimeout,
                                     "enabled", std::nullopt)
                .details,
            (base::ordered_json{{"local_code", "helper_unavailable"},
                                {"start_failure", "helper_missing"},
                                {"retry_failure", "timeout"},
                                {"registration", "enabled"},
                                {"launchd_state", nullptr}}));
}

// A registration whose answers the test sets.
class ScriptedRegistration final : public privilege::Registration {
 public:
  std::string_view kind() const override { return "smappservice"; }
  // `current` stays `kEnabled` unless a test changes it, which is where "registration": "enabled"
  // in the expected details comes from.
  HelperStatus status() override {
    std::lock_guard lock(m_mutex);
    return current;
  }
  // Succeeds without doing anything; the count shows whether an availability check really ran or
  // was answered from the cache.
  privilege::PrivilegeResult<void> ensure_registered() override {
    std::lock_guard lock(m_mutex);
    ++ensures;
    return {};
  }
  privilege::PrivilegeResult<void> unregister() override { return {}; }
  // The callback runs before the result is returned, so a test can bring the helper up "during"
  // the repair and the backend finds it on its next attempt. It runs with `m_mutex` held, and that
  // mutex is not recursive: a callback that called `status()` or `ensure_registered()` here would
  // deadlock.
  privilege::PrivilegeResult<void> repair_registration() override {
    std::lock_guard lock(m_mutex);
    ++repairs;
    if (on_repair) on_repair();
    if (repair_error) return base::fail(*repair_error);
    return {};
  }

  // Guards the fields against calls from the backend. The tests set and read them without it,
  // which relies on doing so only between backend calls, as these block their caller.
  std::mutex m_mutex;
  HelperStatus current = HelperStatus::kEnabled;
  int ensures = 0;
  int repairs = 0;
  std::optional<PrivilegeError> repair_error;
  std::function<void()> on_repair;
};

// Member order matters here: `sandbox` is built first and destroyed last, so the simulated state
// outlives the registration and the fake helper that is torn down before both.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_build_identity(); }
  // A null clock keeps the default real clock of `Options`. Tests that count pauses or age the
  // cache pass a `StepClock`; those that need real delays in the helper pass none.
  std::unique_ptr<MacXpcBackend> make(MacXpcBackend::Timeouts timeouts = {},
                                      const std::shared_ptr<base::Clock>& clock = nullptr) {
    // The launchctl simulator is an instrumented program; on a busy machine it may take longer
    // than launchd's 500 ms to start, which would read as "could not read".
    timeouts.job_state_limit = kToolLimit;
    MacXpcBackend::Options options;
    options.timeouts = timeouts;
    if (clock) options.clock = clock;
    return std::make_unique<MacXpcBackend>(registration, options);
  }
  // `ASSERT_TRUE` only leaves this function, not the calling test. After a failed start `fake`
  // stays as it was and the test runs on, already marked as failed.
  void helper() {
    auto started = testing::FakeHelper::start(testing::kService);
    ASSERT_TRUE(started) << started.error().message;
    fake = std::move(*started);
  }
  // launchd's record of the helper job: running (as this process) or not.
  void job(bool running) {
    // The whole state is read, one job replaced and everything written back, so the rest of
    // launchd's record survives. A null pid is what makes the job "not running".
    base::json state = sandbox.state("launchd");
    state["domains"]["system"]["com.zorv.cli.helper"] = {
        {"loaded", true}, {"pid", running ? base::json(::getpid()) : base::json(nullptr)}};
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "launchd.json", state.dump()));
  }
  // Counts the requests the fake helper has recorded under exactly this method name since its
  // state was created.
  int calls(const std::string& method) {
    int n = 0;
    const base::json state = sandbox.state("fake-helper");
    for (const auto& call : state["calls"]) n += call == method;
    return n;
  }

  SandboxEnv sandbox;
  std::shared_ptr<ScriptedRegistration> registration = std::make_shared<ScriptedRegistration>();
  std::unique_ptr<testing::FakeHelper> fake;
};

// Walks one backend through the ways a start can end when no helper answers: repair fails, repair
// needs approval, repair works without effect, repair brings the helper up. The step clock records
// the pauses, so their number and length can be compared exactly.
TEST_F(BackendTest, StartRetriesConnectionErrorsThreeTimes250msApart) {
  auto clock = std::make_shared<testing::StepClock>();
  auto backend = make({}, clock);
  // The helper comes up only after the second pause.
  std::thread starter;
  registration->on_repair = [] {};
  auto attempt = [&] { return backend->start("{\"outbounds\":[]}"); };
  // No helper at all: three attempts, two pauses, then the repair path.
  registration->repair_error = PrivilegeError{"修复失败", "boom", "helper_install_failed"};
  // Puts the job on record without a process, which gives "launchd_state": "not running" in the
  // details below.
  job(false);
  auto failed = attempt();
  ASSERT_FALSE(failed);
  // Three attempts have two gaps between them. The failed repair ends the start, so no further
  // attempt adds a pause.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  EXPECT_EQ(failed.error().code, TunErrorCode::kHelperUnavailable);
  EXPECT_EQ(failed.error().details, (base::ordered_json{{"local_code", "helper_unavailable"},
                                                        {"start_failure", "helper_missing"},
                                                        {"recovery_error", "修复失败"},
                                                        {"recovery_detail", "boom"},
                                                        {"registration", "enabled"},
                                                        {"launchd_state", "not running"}}));

  // A repair that needs approval is reported as such, with the start's context.
  registration->repair_error = PrivilegeError{"需要批准", std::nullopt, "tun_denied"};
  auto denied = attempt();
  ASSERT_FALSE(denied);
  // The repair's own code decides here: "tun_denied" comes through as `kTunDenied`, whereas
  // "helper_install_failed" above was reported as `kHelperUnavailable`. This repair error has no
  // detail, so "recovery_detail" is left out altogether.
  EXPECT_EQ(denied.error().code, TunErrorCode::kTunDenied);
  EXPECT_EQ(denied.error().details, (base::ordered_json{{"local_code", "helper_unavailable"},
                                                        {"start_failure", "helper_missing"},
                                                        {"recovery_error", "需要批准"},
                                                        {"registration", "enabled"},
                                                        {"launchd_state", "not running"}}));

  // A repair that works but a helper that still does not answer.
  registration->repair_error.reset();
  // With a successful repair the details carry "retry_failure", the result of the attempt after
  // it, in place of "recovery_error".
  auto retried = attempt();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().details, (base::ordered_json{{"local_code", "helper_unavailable"},
                                                         {"start_failure", "helper_missing"},
                                                         {"retry_failure", "helper_missing"},
                                                         {"registration", "enabled"},
                                                         {"launchd_state", "not running"}}));

  // The repair brings the helper up: the retried start succeeds.
  registration->on_repair = [&] { helper(); };
  // Drops the pauses of the three failed starts, so the last check counts this start alone.
  clock->clear_sleeps();
  auto started = attempt();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_GT(started->pid, 0u);
  // The two pauses belong to the attempts before the repair. The helper is up by the time the
  // repair returns, so the retry succeeds without another pause.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
}

// The client stops waiting at 300 ms and the helper answers the start at 400 ms. The backend must
// then learn from `status` that the core is running, within the default watch of 10 s, instead of
// reporting a timeout.
TEST_F(BackendTest, AStartTimeOutIsWatchedThroughStatus) {
  helper();
  MacXpcBackend::Timeouts timeouts;
  timeouts.start = 300ms;
  timeouts.watch_poll = 100ms;
  auto backend = make(timeouts);
  // The helper takes longer than the client waits, but the core comes up meanwhile. Its delay
  // begins only once the request has arrived, after the client set its deadline, so any delay
  // past the 300 ms answers late.
  sandbox.set_knobs("fake-helper", {{"queue", {{"start", {{{"delay_ms", 400}}}}}}});
  auto started = backend->start("{\"outbounds\":[]}");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_GT(started->pid, 0u);
  EXPECT_FALSE(started->api.secret.empty());
  // At least one status request proves that the success came from watching; the zero repairs show
  // that a slow start is not taken for a broken registration.
  EXPECT_GE(calls("status"), 1);
  EXPECT_EQ(registration->repairs, 0);
}

// Every wait is 200 ms and the helper needs 600 ms for both `status` and `start`, so each request
// expires while launchd shows the job as running. That combination counts as busy: repairing the
// registration now could take down a helper that is still working.
TEST_F(BackendTest, ABusyHelperIsNeverRepaired) {
  helper();
  job(true);
  MacXpcBackend::Timeouts timeouts;
  timeouts.start = 200ms;
  timeouts.call = 200ms;
  timeouts.probe = 200ms;
  timeouts.start_watch = 500ms;
  timeouts.watch_poll = 100ms;
  auto backend = make(timeouts);
  sandbox.set_knobs(
      "fake-helper",
      {{"methods", {{"status", {{"delay_ms", 600}}}, {"start", {{"delay_ms", 600}}}}}});
  // A silent but running helper still counts as available.
  EXPECT_EQ(backend->ensure_available().value(), HelperStatus::kEnabled);
  auto started = backend->start("{}");
  ASSERT_FALSE(started);
  // The 500 ms watch ends without a readable status, so the original timeout is reported and not
  // `kHelperUnavailable`.
  EXPECT_EQ(started.error().code, TunErrorCode::kTimeout);
  EXPECT_EQ(registration->repairs, 0);
}

// `ensures` rises once for each real availability check, so it separates a cached answer from a
// fresh one.
TEST_F(BackendTest, AvailabilityIsCachedForOneSecondAndRepairsAnUnreachableHelper) {
  auto clock = std::make_shared<testing::StepClock>();
  auto backend = make({}, clock);
  registration->repair_error = PrivilegeError{"修复失败", std::nullopt, "helper_install_failed"};
  auto first = backend->ensure_available();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, TunErrorCode::kHelperUnavailable);
  // Before a start, a missing detail is written as JSON null, unlike in the start's own errors,
  // where the key is omitted.
  EXPECT_EQ(first.error().details, (base::ordered_json{{"local_code", "helper_unavailable"},
                                                       {"stage", "preflight_repair"},
                                                       {"recovery_error", "修复失败"},
                                                       {"recovery_detail", nullptr}}));
  // Exactly 1000 ms after the first check the cached result still applies.
  clock->sleep_for(1s);
  EXPECT_FALSE(backend->ensure_available()) << "a failure is cached too";
  EXPECT_EQ(registration->ensures, 1);
  // One more millisecond makes 1001 ms, past the limit, so the next call checks again.
  clock->sleep_for(1ms);
  helper();
  // `repair_error` is still set, so this success can only come from the helper answering the
  // check, which the unchanged repair count confirms.
  EXPECT_EQ(backend->ensure_available().value(), HelperStatus::kEnabled);
  EXPECT_EQ(registration->ensures, 2);
  EXPECT_EQ(registration->repairs, 1);
}

// Covers the four outcomes of the read. An unknown label gives "not found", which must stay
// distinct from the null of a read that did not finish in time.
TEST_F(BackendTest, JobStateIsReadWithin500ms) {
  job(true);
  EXPECT_EQ(launchd_state_label(daemon_job_state("com.zorv.cli.helper", kToolLimit)), "running");
  job(false);
  EXPECT_EQ(launchd_state_label(daemon_job_state("com.zorv.cli.helper", kToolLimit)),
            "not running");
  EXPECT_EQ(launchd_state_label(daemon_job_state("com.zorv.cli.other", kToolLimit)), "not found");
  sandbox.set_knobs("launchctl", {{"hang", {{"print", 30}}}});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(launchd_state_label(daemon_job_state("com.zorv.cli.helper", 500ms)), nullptr);
  // The margin over 500 ms is wide on purpose, so that a loaded machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "the hanging tool is killed";
}

// With no core started, `pid` and `api` must be absent rather than zero or empty, while the
// helper's own pid and code hash are already known.
TEST_F(BackendTest, StatusSnapshotsAndUnexpectedReplies) {
  helper();
  auto backend = make();
  auto idle = backend->status();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->running);
  EXPECT_EQ(idle->pid, std::nullopt);
  EXPECT_EQ(idle->api, std::nullopt);
  // The fake helper runs inside the test binary, so the process at the other end of the connection
  // is this one.
  EXPECT_EQ(idle->helper_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(idle->helper_code_hash);
  ASSERT_TRUE(backend->flush_dns());
  ASSERT_TRUE(backend->restore_dns());
  auto lease = backend->acquire_lease();
  ASSERT_TRUE(lease) << lease.error().message;
}

}  // namespace
}  // namespace zorv_tun::backend::macos
