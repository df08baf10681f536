/*
 * Drives the sync loop, the retry after connecting and the quit check with a test server that
 * counts requests per link. Where time matters a fake clock is moved by hand, so hours pass at
 * once. Tests wait for sleepers before advancing the clock and for events before counting, because
 * passes run on other threads.
 */
#include "app/shell/autosync.h"

#include <gtest/gtest.h>

#include "app/commands/profile_ops.h"
#include "app/shell/run.h"
#include "app/shell/testing/recording_shell.h"
#include "base/fs.h"
#include "base/testing/fake_clock.h"

namespace zorv_cli_lib {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// Holds one link token per subscription, named after the sync state its profile is given, so that
// requests can be counted per profile.
struct Subscriptions {
  std::string ok = testing::token_for("ok");
  std::string unauthorized = testing::token_for("unauthorized");
  std::string failed = testing::token_for("failed");
  std::string never = testing::token_for("never");
};

// Four subscription profiles in the given sync states and one file profile.
Subscriptions add_profiles(TestApp& app) {
  Subscriptions s;
  auto add = [&](const std::string& token, models::SyncState state) {
    // The answer must be in place before the import, which already downloads the link once.
    app.server().answer(token, {200, testing::sample_config(1), {}});
    auto profile = commands::import_url(app.state(), app.server().link(token));
    ASSERT_TRUE(profile) << profile.error().message;
    // Overwrites the state the import left, so each profile enters the test in the state its token
    // is named after.
    ASSERT_TRUE(app.state().store.modify(profile->id, [&](models::Profile& p) {
      p.sync_state = state;
      return true;
    }));
  };
  add(s.ok, models::SyncState::kOk);
  add(s.unauthorized, models::SyncState::kUnauthorized);
  add(s.failed, models::SyncState::kFailed);
  add(s.never, models::SyncState::kNever);
  auto path = app.sandbox().root() / "local.json";
  EXPECT_TRUE(base::write_file(path, testing::sample_config(1)));
  EXPECT_TRUE(commands::import_file(app.state(), path.string()));
  return s;
}

TEST(Autosync, FirstPassAfterThreeSecondsThenHourlyWithLateTicksShifted) {
  auto clock = std::make_shared<base::FakeClock>();
  TestApp app(clock);
  auto s = add_profiles(app);
  auto loop = autosync::spawn(app.shell());
  // One request belongs to the import and is taken off; the rest are passes.
  auto passes = [&] { return app.server().requests(s.ok) - 1; };

  // Advancing before the loop sleeps would start its three seconds from the later time, and the
  // first pass would not come when expected.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2s);
  EXPECT_EQ(passes(), 0);
  clock->advance(1s);
  ASSERT_TRUE(app.shell().wait_for_events("sync-changed", 3));
  // Every subscription but the unauthorized one; never the file.
  EXPECT_EQ(app.server().requests(s.failed), 2);
  EXPECT_EQ(app.server().requests(s.never), 2);
  // Just the import's own request: the pass skipped this profile.
  EXPECT_EQ(app.server().requests(s.unauthorized), 1);
  EXPECT_EQ(passes(), 1);

  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(3599s);
  EXPECT_EQ(passes(), 1);
  // The next pass runs two hours long (the provider's answer takes that long).
  app.server().on_request(s.ok, [&] { clock->advance(2h); });
  // Brings the clock to 3603 s after the start. The hook then adds 7200 s during the download, so
  // the pass ends at 10803 with its next tick, due at 7203, already over.
  clock->advance(1s);
  ASSERT_TRUE(app.shell().wait_for_events("sync-changed", 6));
  app.server().on_request(s.ok, {});
  // The late tick comes right after the long pass, with no burst of catching up ...
  ASSERT_TRUE(app.shell().wait_for_events("sync-changed", 9));
  // The passes began at 3 s, 3603 s and 10803 s; the tick missed in between is not made up for.
  EXPECT_EQ(passes(), 3);
  // ... and the following ones one period after it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The next tick is due at 14403 s, so this stops one second short of it.
  clock->advance(3599s);
  EXPECT_EQ(passes(), 3);
  clock->advance(1s);
  ASSERT_TRUE(app.shell().wait_for_events("sync-changed", 12));
  EXPECT_EQ(passes(), 4);
  // The profiles that started as failed or never synced report "ok" as well once refreshed.
  for (const auto& event : app.shell().events_named("sync-changed")) {
    EXPECT_EQ(event.payload["sync_state"], "ok");
  }
}

TEST(Autosync, RetriesFailedSyncsOncePerEntryIntoConnected) {
  auto clock = std::make_shared<base::FakeClock>();
  TestApp app(clock);
  auto s = add_profiles(app);
  run::ConnectionObserver observer(app.shell());
  using namespace connection;
  // The state enters connected twice, at the third and the seventh step. The fourth step only
  // changes a value within connected and must not start another retry.
  const ConnectionState states[] = {
      Idle{}, Connecting{"p"}, Connected{"p", 1, "", "a"}, Connected{"p", 1, "", "b"},
      Idle{}, Connecting{"p"}, Connected{"p", 1, "", "a"}};
  for (const auto& state : states) observer(ConnectionSnapshot{state, {}, {}, {}});
  EXPECT_EQ(app.shell().events_named("connection-changed").size(), 7u);
  ASSERT_TRUE(clock->wait_for_sleepers(2)) << "one delayed retry per entry into connected";
  clock->advance(5s);
  ASSERT_TRUE(app.shell().wait_for_events("sync-changed", 2));
  // One request from the import and one from each of the two retries; the other profiles stay at
  // their import's single request.
  EXPECT_EQ(app.server().requests(s.failed), 3) << "refreshed by both retries";
  EXPECT_EQ(app.server().requests(s.ok), 1);
  EXPECT_EQ(app.server().requests(s.never), 1);
  EXPECT_EQ(app.server().requests(s.unauthorized), 1);
}

TEST(Autosync, APassStopsWhenTheApplicationQuits) {
  TestApp app;
  auto s = add_profiles(app);
  // Quitting is set while the first profile is downloading. That refresh still completes and is
  // announced, which accounts for the one event below.
  app.server().on_request(s.ok, [&] { app.state().quitting.store(true); });
  autosync::sync_once(app.shell());
  EXPECT_EQ(app.shell().events_named("sync-changed").size(), 1u);
  EXPECT_EQ(app.server().requests(s.failed), 1) << "the pass ended before the next profile";
  autosync::sync_once(app.shell());
  // Still the import and the first pass; the second call returned before reading the list.
  EXPECT_EQ(app.server().requests(s.ok), 2) << "no pass starts while quitting";
}

}  // namespace
}  // namespace zorv_cli_lib
