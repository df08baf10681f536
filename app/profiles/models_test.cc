/*
 * Checks the JSON forms through the public functions: text is parsed, read into a `Profile` and
 * written again, and the output is compared as exact text. Further tests feed in broken profiles
 * and compare error kinds and message beginnings, and check the enumeration texts and the detail
 * form. Most of them go through the helper `read`, which supplies the path "profiles[0]" that the
 * expected errors start with.
 */
#include "app/profiles/models.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace zorv_cli_lib::models {
namespace {

// Uses `EXPECT_TRUE` because `ASSERT_TRUE` returns without a value and would not compile in a
// function with a result. The text must therefore be valid JSON, even in the refusal cases.
base::Result<Profile> read(std::string_view text) {
  base::Result<base::ordered_json> value = base::parse_json_record(text);
  EXPECT_TRUE(value) << text;
  return profile_from_json(*value, "profiles[0]");
}

// Holds the members in the order `to_json` writes them and without spaces, since the test compares
// bytes. Every enumeration differs from its default and every optional is set, so a member that
// was skipped on reading would show up in the output.
constexpr std::string_view kFull =
    R"({"id":"p-1","name":"家里","source":{"kind":"subscription","host":"sub.example:8443"},)"
    R"("node_count":3,"last_synced_at":1717000000000,"sync_state":"unauthorized",)"
    R"("sync_error":"401","created_at":-5,"kernel_check":"passed","connect_mode":"system_proxy",)"
    R"("traffic_scope":"global","current_node":"香港 01"})";

// The negative `created_at` shows that times before the epoch are kept, and the Chinese names must
// come back unescaped.
TEST(ModelsTest, FullProfileRoundTripsByteForByte) {
  base::Result<Profile> profile = read(kFull);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->sync_state, SyncState::kUnauthorized);
  EXPECT_EQ(profile->connect_mode, ConnectMode::kSystemProxy);
  EXPECT_EQ(profile->created_at, -5);
  EXPECT_EQ(to_json(*profile).dump(), kFull);
}

TEST(ModelsTest, DefaultsAndNullsAreWrittenBackInFull) {
  // Members in another order, optional ones missing or null, "host" before "kind", and an
  // unknown member (even repeated) that is dropped.
  base::Result<Profile> profile =
      read(R"({"note":1,"created_at":7,"kernel_check":"unavailable","sync_state":"never",)"
           R"("node_count":0,"source":{"path":"/a/b.json","kind":"file"},"name":"n","id":"x",)"
           R"("last_synced_at":null,"note":{"deep":[1]}})");
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(to_json(*profile).dump(),
            R"({"id":"x","name":"n","source":{"kind":"file","path":"/a/b.json","name":""},)"
            R"("node_count":0,"last_synced_at":null,"sync_state":"never","sync_error":null,)"
            R"("created_at":7,"kernel_check":"unavailable","connect_mode":"tun",)"
            R"("traffic_scope":"smart","current_node":null})");

  // "path" belongs to the other variant, so it is skipped on reading and missing from the output.
  // "host" is found although it stands before "kind".
  base::Result<Profile> subscription =
      read(R"({"id":"x","name":"n","source":{"host":"h","path":"ignored","kind":"subscription"},)"
           R"("node_count":0,"sync_state":"ok","created_at":1,"kernel_check":"passed"})");
  ASSERT_TRUE(subscription) << subscription.error().message;
  EXPECT_EQ(to_json(subscription->source).dump(), R"({"kind":"subscription","host":"h"})");
}

// Each case spoils one thing in an otherwise valid profile, so the expected error can have only
// that cause.
TEST(ModelsTest, RefusesWhatThePartsRefuse) {
  // Leaves out "id", "sync_state" and "source", so that each case can omit, repeat or damage them
  // itself.
  const std::string base_members =
      R"("name":"n","node_count":0,"created_at":1,"kernel_check":"passed")";
  const std::string sub = R"("source":{"kind":"subscription","host":"h"})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The time case uses 9223372036854775808, one more than the largest signed 64-bit integer. It is
  // still valid JSON, as are the repeated members, so the refusal has to come from the profile
  // reader and not from the parser.
  const Case cases[] = {
      {"upper-case enum",
       R"({"id":"x",)" + base_members + "," + sub + R"(,"sync_state":"ok","connect_mode":"TUN"})",
       "profiles[0].connect_mode: unknown variant `TUN`, expected one of `tun`, `system_proxy`"},
      {"null enum",
       R"({"id":"x",)" + base_members + "," + sub + R"(,"sync_state":"ok","connect_mode":null})",
       "profiles[0].connect_mode: expected a string, found null"},
      {"capitalised sync state",
       R"({"id":"x",)" + base_members + "," + sub + R"(,"sync_state":"Ok"})",
       "profiles[0].sync_state: unknown variant `Ok`"},
      {"duplicate id",
       R"({"id":"x",)" + base_members + "," + sub + R"(,"sync_state":"ok","id":"y"})",
       "profiles[0]: duplicate field `id`"},
      {"missing id", "{" + base_members + "," + sub + R"(,"sync_state":"ok"})",
       "profiles[0]: missing field `id`"},
      {"negative node count",
       R"({"id":"x","name":"n","node_count":-1,"created_at":1,)"
       R"("kernel_check":"passed","sync_state":"ok",)" +
           sub + "}",
       "profiles[0].node_count: expected a non-negative integer"},
      {"time beyond int64",
       R"({"id":"x","name":"n","node_count":1,"created_at":9223372036854775808,)"
       R"("kernel_check":"passed","sync_state":"ok",)" +
           sub + "}",
       "profiles[0].created_at: expected a signed 64-bit integer"},
      {"null name",
       R"({"id":"x","name":null,"node_count":1,"created_at":1,)"
       R"("kernel_check":"passed","sync_state":"ok",)" +
           sub + "}",
       "profiles[0].name: expected a string, found null"},
      {"unknown kind",
       R"({"id":"x",)" + base_members + R"(,"sync_state":"ok","source":{"kind":"ftp","host":"h"}})",
       "profiles[0].source.kind: unknown variant `ftp`"},
      {"kind twice",
       R"({"id":"x",)" + base_members +
           R"(,"sync_state":"ok","source":{"kind":"file","path":"p","kind":"file"}})",
       "profiles[0].source: duplicate field `kind`"},
      {"variant member twice",
       R"({"id":"x",)" + base_members +
           R"(,"sync_state":"ok","source":{"kind":"subscription","host":"a","host":"b"}})",
       "profiles[0].source: duplicate field `host`"},
      {"file without path",
       R"({"id":"x",)" + base_members +
           R"(,"sync_state":"ok","source":{"kind":"file","name":"a"}})",
       "profiles[0].source: missing field `path`"},
      {"not an object", "[]", "profiles[0]: expected an object, found array"},
  };
  for (const Case& c : cases) {
    base::Result<Profile> profile = read(c.text);
    // Stops the test here, because `error()` below makes sense only on a failed result.
    ASSERT_FALSE(profile) << c.name;
    EXPECT_EQ(profile.error().kind, base::ErrorKind::kInvalidData) << c.name;
    // `rfind` with position 0 can match only at the very start, so this tests a prefix. A case may
    // thus leave out the tail, such as the list of accepted texts after "unknown variant `Ok`".
    EXPECT_EQ(profile.error().message.rfind(c.error, 0), 0u)
        << c.name << ": " << profile.error().message;
  }
}

// "Global" is the log form and must be refused by the parser: log texts are for display and cannot
// be read back.
TEST(ModelsTest, EnumTextsAndLogNames) {
  EXPECT_EQ(to_text(SyncState::kUnauthorized), "unauthorized");
  EXPECT_EQ(to_text(KernelCheck::kUnavailable), "unavailable");
  EXPECT_EQ(log_name(ConnectMode::kSystemProxy), "SystemProxy");
  EXPECT_EQ(log_name(TrafficScope::kGlobal), "Global");
  EXPECT_EQ(*parse_traffic_scope("global"), TrafficScope::kGlobal);
  EXPECT_FALSE(parse_traffic_scope("Global"));
  EXPECT_EQ(*parse_connect_mode("system_proxy"), ConnectMode::kSystemProxy);
  EXPECT_EQ(*parse_kernel_check("passed"), KernelCheck::kPassed);
}

// The profile part is compared with its own `to_json`, so this test pins only the members the
// detail adds, their order and the node form.
TEST(ModelsTest, DetailAndNodeBriefForms) {
  Profile profile;
  profile.id = "a";
  profile.name = "n";
  profile.source = FileSource{"/p", "p.json"};
  // Aggregate initialisation follows the field order of `ProfileDetail`, so reordering the struct
  // means reordering these values. The empty last value must come out as null.
  ProfileDetail detail{
      profile, {{"香港", "vmess"}, {"b", "trojan"}}, "本地文件", true, std::nullopt};
  EXPECT_EQ(to_json(detail).dump(),
            R"({"profile":)" + to_json(profile).dump() +
                R"(,"nodes":[{"tag":"香港","kind":"vmess"},{"tag":"b","kind":"trojan"}],)"
                R"("source_label":"本地文件","scope_supported":true,"selected_node":null})");
}

}  // namespace
}  // namespace zorv_cli_lib::models
