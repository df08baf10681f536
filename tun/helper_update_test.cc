// The helper updater against the scripted helper program that the launchd stand-in starts on
// the service socket, with the administrator prompt of the osascript stand-in.
#include "tun/helper_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/fs.h"
#include "sim/testing/sandbox.h"
#include "tun/backend_macos.h"
#include "tun/identity.h"
#include "tun/privilege.h"
#include "tun/testing/helper_fixture.h"
#include "tun/testing/step_clock.h"

namespace zorv_tun::helper_update {
namespace {

using namespace std::chrono_literals;
using zorv_sim::testing::SandboxEnv;

TEST(CdhashEq, TrimsAndIgnoresCase) {
  EXPECT_TRUE(cdhash_eq("abcDEF", " ABCdef\n"));
  EXPECT_FALSE(cdhash_eq("", ""));
  EXPECT_FALSE(cdhash_eq("abc", "abcd"));
  EXPECT_EQ(macos::applescript_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_build_identity();
    testing::install_fake_helper_in_bundle(sandbox);
    registration = privilege::select();
    ASSERT_TRUE(registration->ensure_registered());
    backend = std::make_shared<backend::macos::MacXpcBackend>(registration);
    updater = make_updater(true);
  }
  std::shared_ptr<HelperUpdater> make_updater(
      bool bundled, const std::shared_ptr<backend::TunBackend>& through = nullptr) {
    HelperUpdater::Options options;
    options.helper_path = testing::bundle_helper_path(sandbox);
    options.in_app_bundle = bundled;
    options.restart_wait = 15s;
    options.restart_poll = 200ms;
    return std::make_shared<HelperUpdater>(through ? through : backend, options);
  }
  // A new helper build in the bundle: other code bytes, so another code hash. The copy is
  // not synced: nothing here outlives a crash of the machine.
  void ship_new_helper() {
    const auto path = testing::bundle_helper_path(sandbox);
    auto bytes = base::read_file(path);
    ASSERT_TRUE(bytes);
    const auto at = bytes->rfind("{\"code_sha256\"");
    ASSERT_NE(at, std::string::npos);
    bytes->resize(at);
    bytes->push_back('\n');
    const std::filesystem::path temp = path.string() + ".new";
    auto out = base::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_TRUE(out);
    ASSERT_TRUE(base::write_all(out->get(), *bytes, temp));
    testing::sign_copy(temp, "zorv-cli-helper", std::string(zorv_tun::identity::team_id()));
    std::filesystem::rename(temp, path);
  }
  base::json prompts() { return sandbox.state("osascript")["prompts"]; }
  int calls(const std::string& method) {
    int n = 0;
    const base::json state = sandbox.state("fake-helper");
    if (!state.is_object() || !state.contains("calls")) return 0;
    for (const auto& call : state["calls"]) n += call == method;
    return n;
  }
  void script_restart(base::json reply) {
    sandbox.set_knobs("fake-helper", {{"methods", {{"restart", {{"reply", reply}}}}}});
  }

  SandboxEnv sandbox;
  std::shared_ptr<privilege::Registration> registration;
  std::shared_ptr<backend::TunBackend> backend;
  std::shared_ptr<HelperUpdater> updater;
};

TEST_F(UpdaterTest, AStaleOlderHelperIsRestartedThroughTheAdministratorPrompt) {
  EXPECT_EQ(updater->info().state, 0) << "the helper launchd starts is the bundle's";
  ship_new_helper();
  const HelperInfo stale = updater->info();
  EXPECT_EQ(stale.state, 2);
  EXPECT_TRUE(stale.stale);
  // An older helper does not know "restart".
  script_restart({{"ok", false}, {"code", "bad_request"}, {"message", "未知方法：restart"}});
  EXPECT_EQ(updater->ensure_current_for_connect(), std::nullopt);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["outcome"], "accepted");
  EXPECT_EQ(prompts()[0]["label"], "com.zorv.cli.helper");
  EXPECT_EQ(updater->info().state, 0) << "the new build runs";
  EXPECT_TRUE(updater->has_presence());
  EXPECT_FALSE(updater->flags().failed);
}

TEST_F(UpdaterTest, ACancelledPromptIsAskedOncePerRun) {
  ASSERT_EQ(updater->info().state, 0) << "the older build runs";
  ship_new_helper();
  script_restart({{"ok", false}, {"code", "bad_request"}, {"message", "未知方法：restart"}});
  sandbox.set_knobs("osascript", {{"cancel", true}});
  for (int i = 0; i < 2; ++i) {
    auto refusal = updater->ensure_current_for_connect();
    ASSERT_TRUE(refusal) << i;
    EXPECT_EQ(refusal->kind, "helper_admin_cancelled") << i;
    EXPECT_EQ(refusal->message, "这次没有授权换新后台组件，可以再试一次。代理模式与直连仍可用。");
  }
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["outcome"], "cancelled");
  EXPECT_TRUE(updater->flags().admin_required);
}

TEST_F(UpdaterTest, RestartRefusalsAndBoundedWaits) {
  ASSERT_EQ(updater->info().state, 0) << "the older build runs";
  ship_new_helper();
  script_restart({{"ok", false}, {"code", "precondition_failed"}, {"message", "正在启动连接"}});
  auto busy = updater->ensure_current_for_connect();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, "helper_busy");

  // The restart is accepted but the helper never becomes current: the wait ends, not before
  // its time. The helper is asked for real at every poll; only the sleeps between are skipped.
  script_restart({{"ok", true}});
  HelperUpdater::Options options;
  options.helper_path = testing::bundle_helper_path(sandbox);
  options.in_app_bundle = true;
  options.restart_wait = 1s;
  options.restart_poll = 200ms;
  auto clock = std::make_shared<testing::StepClock>();
  options.clock = clock;
  auto impatient = std::make_shared<HelperUpdater>(backend, options);
  const auto began = clock->now();
  auto failed = impatient->ensure_current_for_connect();
  EXPECT_GE(clock->now() - began, options.restart_wait);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, "helper_start_failed");
  EXPECT_EQ(failed->message,
            "后台组件换新后没有启动起来，暂时不能接管全部流量。代理模式与直连仍可用。");
  EXPECT_TRUE(prompts().is_null()) << "no prompt for a helper that knows restart";
}

TEST_F(UpdaterTest, PresenceLeaseIsTakenAndRenewed) {
  updater->ensure_presence();
  ASSERT_TRUE(updater->has_presence());
  EXPECT_TRUE(testing::eventually([&] { return sandbox.state("fake-helper")["leases"] == 1; }));
  EXPECT_TRUE(updater->renew_presence());
  EXPECT_EQ(calls("lease"), 2);
  EXPECT_TRUE(testing::eventually([&] { return sandbox.state("fake-helper")["leases"] == 1; }))
      << "the old lease ends once the new one is held";
}

// A helper whose "status" answers follow a script (the last answer repeats) and whose
// "restart" is only counted.
class ScriptedStatus final : public backend::TunBackend {
 public:
  using Answer = backend::TunResult<backend::TunSnapshot>;
  explicit ScriptedStatus(std::deque<Answer> answers) : m_answers(std::move(answers)) {}

  backend::TunResult<privilege::HelperStatus> availability() override {
    return privilege::HelperStatus::kEnabled;
  }
  backend::TunResult<privilege::HelperStatus> ensure_available() override {
    return privilege::HelperStatus::kEnabled;
  }
  Answer status() override {
    std::lock_guard lock(m_mutex);
    ++m_polls;
    // A wait that never ends would poll for ever: past this many polls the tunnel reads as
    // down, which lets such a wait end and the test fail instead of hanging.
    if (m_polls > kRunaway) return backend::TunSnapshot{};
    Answer answer = m_answers.front();
    if (m_answers.size() > 1) m_answers.pop_front();
    return answer;
  }
  backend::TunResult<void> restart() override {
    std::lock_guard lock(m_mutex);
    ++m_restarts;
    return {};
  }
  int polls() {
    std::lock_guard lock(m_mutex);
    return m_polls;
  }
  int restarts() {
    std::lock_guard lock(m_mutex);
    return m_restarts;
  }

  static constexpr int kRunaway = 1000;

 private:
  std::mutex m_mutex;
  std::deque<Answer> m_answers;
  int m_polls = 0;
  int m_restarts = 0;
};

TEST(UpdaterWaitForDown, EndsWhenTheHelperCannotBeRead) {
  testing::install_build_identity();
  SandboxEnv sandbox;
  testing::install_fake_helper_in_bundle(sandbox);
  // A running helper whose code hash is unknown reads as stale; the tunnel runs, so the
  // background check waits for it to go down before restarting the helper.
  backend::TunSnapshot idle_helper;
  backend::TunSnapshot tunnel_up;
  tunnel_up.running = true;
  tunnel_up.pid = 4242;
  const auto gone =
      base::fail(backend::TunError::make(backend::TunErrorCode::kHelperMissing, "连不上特权助手"));
  struct Case {
    const char* name;
    std::deque<ScriptedStatus::Answer> answers;  // info, the check, then the polls
    int restarts;
    std::chrono::seconds min_waited;  // before the restart, if any
  };
  const Case cases[] = {
      // A failing poll counts as running; a helper that stays unreadable is given up on once
      // it has been unreadable for the whole limit (60 s), and is not restarted.
      {"the helper is gone for good", {idle_helper, tunnel_up, gone}, 0, 60s},
      // Unreadable polls between running ones do not add up to the limit, and the tunnel is
      // seen down for more than 4 s before the restart.
      {"the tunnel goes down after a hiccup",
       {idle_helper, tunnel_up, gone, tunnel_up, gone, idle_helper},
       1,
       25s},
  };
  for (const auto& c : cases) {
    auto helper = std::make_shared<ScriptedStatus>(c.answers);
    auto clock = std::make_shared<testing::StepClock>();
    HelperUpdater::Options options;
    options.helper_path = testing::bundle_helper_path(sandbox);
    options.in_app_bundle = true;
    options.clock = clock;
    HelperUpdater updater(helper, options);
    const auto began = clock->now();
    updater.check_and_upgrade();
    const auto waited = clock->now() - began;
    EXPECT_LT(helper->polls(), ScriptedStatus::kRunaway) << c.name << ": the wait did not end";
    EXPECT_EQ(helper->restarts(), c.restarts) << c.name;
    EXPECT_GE(waited, c.min_waited) << c.name;
    // Polls come every 5 s; the wait for the tunnel ends within one poll of its limit.
    EXPECT_LE(waited, c.min_waited + 5s + options.restart_wait) << c.name;
  }
}

TEST_F(UpdaterTest, AnUnbundledBuildIsRefusedBeforeAnyRequest) {
  auto unbundled = make_updater(false);
  auto refusal = unbundled->ensure_current_for_connect();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, "dev_unbundled");
  EXPECT_EQ(calls("status"), 0);

  // Without its file no helper can start, so the probe of the helper goes unanswered however
  // long it waits: a short probe takes the same way as the product's 3 s.
  std::filesystem::remove(testing::bundle_helper_path(sandbox));
  backend::macos::MacXpcBackend::Options quick;
  quick.timeouts.probe = 250ms;
  auto missing =
      make_updater(true, std::make_shared<backend::macos::MacXpcBackend>(registration, quick))
          ->ensure_current_for_connect();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, "helper_file_invalid");
}

}  // namespace
}  // namespace zorv_tun::helper_update
