/*
 * Checks the exact JSON of a snapshot in each state, the uptime computed from various time stamps,
 * and equality of states. The first two run tables of cases and print the case's name or text on a
 * mismatch; none needs a fixture or the real clock.
 */
#include "app/connection/state.h"

#include <gtest/gtest.h>

namespace zorv_cli_lib::connection {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// Compares dumped strings rather than parsed JSON, so key order and the choice between a null and
// an absent key are part of the contract.
TEST(SnapshotJson, KeysOfEveryVariantInOrder) {
  struct Case {
    const char* name;
    ConnectionSnapshot snapshot;
    const char* json;
  };
  // Snapshots are filled in member order: state, uptime, selected node, endpoint. `{}` is an empty
  // optional and comes out as null, while an uptime of 0 stays 0.
  const Case cases[] = {
      {"fresh idle",
       {Idle{}, {}, {}, {}},
       R"({"state":"idle","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})"},
      {"connecting with endpoint",
       {Connecting{"p1"}, {}, {"n"}, {"127.0.0.1:17890"}},
       R"({"state":"connecting","config_id":"p1","uptime_seconds":null,"selected_node":"n","proxy_endpoint":"127.0.0.1:17890"})"},
      {"connected without since or node",
       {Connected{"p1", 42, "", std::nullopt}, 3, {}, {}},
       R"({"state":"connected","config_id":"p1","pid":42,"node":null,"uptime_seconds":3,"selected_node":null,"proxy_endpoint":null})"},
      {"connected with since",
       {Connected{"p1", 7, "2026-01-01T00:00:00Z", "hk"}, 0, {"hk"}, {}},
       R"({"state":"connected","config_id":"p1","pid":7,"since":"2026-01-01T00:00:00Z","node":"hk","uptime_seconds":0,"selected_node":"hk","proxy_endpoint":null})"},
      {"disconnecting",
       {Disconnecting{}, {}, {}, {}},
       R"({"state":"disconnecting","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})"},
      {"failed",
       {Failed{"BUSY", "m", "", "h"}, {}, {}, {}},
       R"({"state":"failed","code":"BUSY","message":"m","reason":"","hint":"h","uptime_seconds":null,"selected_node":null,"proxy_endpoint":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.snapshot.to_json().dump(), c.json) << c.name;
  }
}

TEST(SnapshotUptime, SinceTextsAgainstNow) {
  // A fixed instant keeps the expected values independent of when the test runs.
  auto now = system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  struct Case {
    const char* since;
    std::optional<std::uint64_t> expected;
  };
  // The ".5" case is 3600.5 s before `now` and must truncate to 3600. The text without an offset
  // has 19 characters and fails the length check; February 30 passes the general limit of 31 days
  // but not the month's own.
  const Case cases[] = {
      {"2025-12-31T23:00:00Z", 3600},
      {"2026-01-01T01:00:00+02:00", 3600},  // 23:00 UTC
      {"2025-12-31T18:00:00-05:00", 3600},
      {"2025-12-31T22:59:59.5Z", 3600},
      {"2026-01-01T00:10:00Z", 0},  // in the future
      {"yesterday", std::nullopt},
      {"2025-12-31T23:00:00", std::nullopt},  // no offset
      {"2025-02-30T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_since_rfc3339(c.since, now), c.expected) << c.since;
  }
}

// `a` and `b` differ only in pid. Idle and Disconnecting have no fields, so only the active
// alternative tells them apart.
TEST(ConnectionStateEquality, ComparesEveryField) {
  ConnectionState a = Connected{"p", 1, "", std::nullopt};
  ConnectionState b = Connected{"p", 2, "", std::nullopt};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ConnectionState(Connected{"p", 1, "", std::nullopt}));
  EXPECT_NE(ConnectionState(Idle{}), ConnectionState(Disconnecting{}));
  EXPECT_EQ(state_name(b), "connected");
}

}  // namespace
}  // namespace zorv_cli_lib::connection
