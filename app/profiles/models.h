// The records that describe a proxy profile: the stored `Profile` with its origin and small
// enumerations, the node summary `NodeBrief` and the detail view `ProfileDetail`, each with its
// one JSON form. Plain values: copy them freely and use them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib::models {

enum class SyncState { kOk, kFailed, kUnauthorized, kNever };
enum class KernelCheck { kPassed, kUnavailable };
enum class ConnectMode { kTun, kSystemProxy };
enum class TrafficScope { kSmart, kGlobal };

// The JSON texts: "ok", "passed", "system_proxy", "global", ...
std::string_view to_text(SyncState value);
std::string_view to_text(KernelCheck value);
std::string_view to_text(ConnectMode value);
std::string_view to_text(TrafficScope value);

// The forms shown in log lines: "Unauthorized", "SystemProxy", "Global", ...
std::string_view log_name(SyncState value);
std::string_view log_name(ConnectMode value);
std::string_view log_name(TrafficScope value);

// Only the exact lower-case texts are accepted; the error (kInvalidData) names the text found
// and lists the accepted ones.
base::Result<SyncState> parse_sync_state(std::string_view text);
base::Result<KernelCheck> parse_kernel_check(std::string_view text);
base::Result<ConnectMode> parse_connect_mode(std::string_view text);
base::Result<TrafficScope> parse_traffic_scope(std::string_view text);

struct SubscriptionSource {
  // The link's host, with ":" and the port when the link has one. The link itself is secret
  // and never part of a record.
  std::string host;
  friend bool operator==(const SubscriptionSource&, const SubscriptionSource&) = default;
};

struct FileSource {
  std::string path;  // the imported file's full path
  std::string name;  // the file's name as imported, possibly empty
  friend bool operator==(const FileSource&, const FileSource&) = default;
};

using ProfileSource = std::variant<SubscriptionSource, FileSource>;

struct Profile {
  std::string id;
  std::string name;
  ProfileSource source;
  std::uint64_t node_count = 0;
  std::optional<std::int64_t> last_synced_at;  // milliseconds since the Unix epoch
  SyncState sync_state = SyncState::kNever;
  std::optional<std::string> sync_error;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  KernelCheck kernel_check = KernelCheck::kUnavailable;
  ConnectMode connect_mode = ConnectMode::kTun;
  TrafficScope traffic_scope = TrafficScope::kSmart;
  std::optional<std::string> current_node;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct NodeBrief {
  std::string tag;   // the outbound's "tag"
  std::string kind;  // the outbound's "type"
  friend bool operator==(const NodeBrief&, const NodeBrief&) = default;
};

struct ProfileDetail {
  Profile profile;
  std::vector<NodeBrief> nodes;
  std::string source_label;
  bool scope_supported = false;
  std::optional<std::string> selected_node;
};

// JSON forms, members in field order; absent optional values are written as null.
base::ordered_json to_json(const ProfileSource& source);
base::ordered_json to_json(const Profile& profile);
base::ordered_json to_json(const NodeBrief& node);
base::ordered_json to_json(const ProfileDetail& detail);

// Reads a stored profile (or its source). Members may come in any order; unknown members are
// skipped; a known member given twice, a missing required member, a wrong type or an enum
// text that is not exactly one of the accepted ones is a kInvalidData error whose text starts
// with `where` (for example "profiles[3]").
base::Result<ProfileSource> profile_source_from_json(const base::ordered_json& value,
                                                     const std::string& where = "source");
base::Result<Profile> profile_from_json(const base::ordered_json& value,
                                        const std::string& where = "profile");

}  // namespace zorv_cli_lib::models
