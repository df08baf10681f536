/*
 * Turns the profile records and their enumerations into JSON and back. Each enumeration has one
 * table that pairs a value with its JSON text and its log text, and writing, parsing and logging
 * all search that same table, so the forms cannot drift apart. The readers look members up through
 * `base::Members` and pass the first error straight back with `TRY`, so a caller gets either a
 * complete record or an error that names the place. The writers fix the member order by the order
 * of their assignments.
 */
#include "app/profiles/models.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/json_record.h"

namespace zorv_cli_lib::models {

namespace {

// One table row. The views point at string literals, so they stay valid for the whole run.
template <typename Enum>
struct EnumText {
  Enum value;
  std::string_view text;
  std::string_view log_name;
};

// Row order shows in error messages, which list the accepted texts from top to bottom. The array
// size must grow with the rows: a size larger than the row count leaves zeroed rows, and an empty
// text would then parse as `kOk`.
constexpr std::array<EnumText<SyncState>, 4> kSyncStates{{
    {SyncState::kOk, "ok", "Ok"},
    {SyncState::kFailed, "failed", "Failed"},
    {SyncState::kUnauthorized, "unauthorized", "Unauthorized"},
    {SyncState::kNever, "never", "Never"},
}};
constexpr std::array<EnumText<KernelCheck>, 2> kKernelChecks{{
    {KernelCheck::kPassed, "passed", "Passed"},
    {KernelCheck::kUnavailable, "unavailable", "Unavailable"},
}};
constexpr std::array<EnumText<ConnectMode>, 2> kConnectModes{{
    {ConnectMode::kTun, "tun", "Tun"},
    {ConnectMode::kSystemProxy, "system_proxy", "SystemProxy"},
}};
constexpr std::array<EnumText<TrafficScope>, 2> kTrafficScopes{{
    {TrafficScope::kSmart, "smart", "Smart"},
    {TrafficScope::kGlobal, "global", "Global"},
}};

// Linear scan that returns a reference into `table`, so the table has to outlive the result; the
// constant tables above do.
template <typename Enum, std::size_t N>
const EnumText<Enum>& entry_of(const std::array<EnumText<Enum>, N>& table, Enum value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry;
  }
  // An enumerator added without a row would end up here and be written as the first row, so a new
  // `SyncState` would read "ok".
  return table.front();  // unreachable: every enumerator has an entry
}

// Compares bytes exactly, with no trimming or case folding. The list of accepted texts is
// collected during the same scan and used only when nothing matches: "TUN" against `kConnectModes`
// runs through both rows and reports "expected one of `tun`, `system_proxy`".
template <typename Enum, std::size_t N>
base::Result<Enum> parse_enum(const std::array<EnumText<Enum>, N>& table, std::string_view text) {
  std::string accepted;
  for (const auto& entry : table) {
    if (entry.text == text) return entry.value;
    if (!accepted.empty()) accepted += ", ";
    accepted += fmt::format("`{}`", entry.text);
  }
  return base::fail(base::Error::invalid_data(
      fmt::format("unknown variant `{}`, expected one of {}", text, accepted)));
}

// The member as an enumeration; absent gives `fallback`, or a missing-member error when
// there is none.
template <typename Enum, std::size_t N>
base::Result<Enum> enum_member(const base::Members& members, std::string_view name,
                               const std::array<EnumText<Enum>, N>& table,
                               std::optional<Enum> fallback = std::nullopt) {
  const base::ordered_json* member = members.find(name);
  if (member == nullptr) {
    // The fallback covers only an absent member. One that is present but null goes on to the type
    // check and is refused with "expected a string, found null".
    if (fallback) return *fallback;
    return base::fail(members.missing(name));
  }
  if (!member->is_string()) {
    return base::fail(members.invalid(
        name, "expected a string, found " + std::string(base::json_type_name(*member))));
  }
  // `get_ref` needs the stored type to be a string, which the check above ensures; it also avoids
  // copying the text.
  base::Result<Enum> value = parse_enum(table, member->get_ref<const std::string&>());
  // Wrapped again because `parse_enum` knows only the text; this adds the path, as in
  // "profiles[0].connect_mode: unknown variant `TUN`".
  if (!value) return base::fail(members.invalid(name, value.error().message));
  return *value;
}

// An empty optional becomes null instead of being left out, so the key is present in every written
// record.
base::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? base::ordered_json(*value) : base::ordered_json(nullptr);
}

}  // namespace

std::string_view to_text(SyncState value) { return entry_of(kSyncStates, value).text; }
std::string_view to_text(KernelCheck value) { return entry_of(kKernelChecks, value).text; }
std::string_view to_text(ConnectMode value) { return entry_of(kConnectModes, value).text; }
std::string_view to_text(TrafficScope value) { return entry_of(kTrafficScopes, value).text; }

std::string_view log_name(SyncState value) { return entry_of(kSyncStates, value).log_name; }
std::string_view log_name(ConnectMode value) { return entry_of(kConnectModes, value).log_name; }
std::string_view log_name(TrafficScope value) { return entry_of(kTrafficScopes, value).log_name; }

// The public parsers return the bare "unknown variant" message without a member path, unlike
// `enum_member`.
base::Result<SyncState> parse_sync_state(std::string_view text) {
  return parse_enum(kSyncStates, text);
}
base::Result<KernelCheck> parse_kernel_check(std::string_view text) {
  return parse_enum(kKernelChecks, text);
}
base::Result<ConnectMode> parse_connect_mode(std::string_view text) {
  return parse_enum(kConnectModes, text);
}
base::Result<TrafficScope> parse_traffic_scope(std::string_view text) {
  return parse_enum(kTrafficScopes, text);
}

// The variant has two alternatives, so whatever is not a subscription must be a file. With a third
// alternative, `std::get` here would throw, so this branch has to change together with
// `ProfileSource`.
base::ordered_json to_json(const ProfileSource& source) {
  base::ordered_json out = base::ordered_json::object();
  if (const auto* subscription = std::get_if<SubscriptionSource>(&source)) {
    out["kind"] = "subscription";
    out["host"] = subscription->host;
  } else {
    const auto& file = std::get<FileSource>(source);
    out["kind"] = "file";
    out["path"] = file.path;
    out["name"] = file.name;
  }
  return out;
}

// `ordered_json` keeps insertion order, so moving a line here changes the stored text.
base::ordered_json to_json(const Profile& profile) {
  base::ordered_json out = base::ordered_json::object();
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["source"] = to_json(profile.source);
  out["node_count"] = profile.node_count;
  out["last_synced_at"] = profile.last_synced_at ? base::ordered_json(*profile.last_synced_at)
                                                 : base::ordered_json(nullptr);
  out["sync_state"] = to_text(profile.sync_state);
  out["sync_error"] = optional_json(profile.sync_error);
  out["created_at"] = profile.created_at;
  out["kernel_check"] = to_text(profile.kernel_check);
  out["connect_mode"] = to_text(profile.connect_mode);
  out["traffic_scope"] = to_text(profile.traffic_scope);
  out["current_node"] = optional_json(profile.current_node);
  return out;
}

base::ordered_json to_json(const NodeBrief& node) {
  base::ordered_json out = base::ordered_json::object();
  out["tag"] = node.tag;
  out["kind"] = node.kind;
  return out;
}

// The node array is built first and moved in to save a copy; its place in the output still comes
// from the assignment order, after "profile".
base::ordered_json to_json(const ProfileDetail& detail) {
  base::ordered_json nodes = base::ordered_json::array();
  for (const NodeBrief& node : detail.nodes) nodes.push_back(to_json(node));
  base::ordered_json out = base::ordered_json::object();
  out["profile"] = to_json(detail.profile);
  out["nodes"] = std::move(nodes);
  out["source_label"] = detail.source_label;
  out["scope_supported"] = detail.scope_supported;
  out["selected_node"] = optional_json(detail.selected_node);
  return out;
}

// Reads the object twice: once for "kind" alone, then with the names that belong to that kind.
// Duplicates are refused only among the names asked for, so a file source that carries "host"
// twice is accepted, while a second "path" is an error.
base::Result<ProfileSource> profile_source_from_json(const base::ordered_json& value,
                                                     const std::string& where) {
  // "kind" is checked first; the variant's own members are then read from the same object,
  // and those of the other variant are skipped like any unknown member.
  const base::Members kind_only = TRY(base::Members::of(value, {"kind"}, where));
  const base::ordered_json* kind = kind_only.find("kind");
  if (kind == nullptr) return base::fail(kind_only.missing("kind"));
  if (!kind->is_string()) {
    return base::fail(kind_only.invalid(
        "kind", "expected a string, found " + std::string(base::json_type_name(*kind))));
  }
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "subscription") {
    const base::Members members = TRY(base::Members::of(value, {"kind", "host"}, where));
    return ProfileSource(SubscriptionSource{TRY(members.string("host"))});
  }
  if (kind_text == "file") {
    const base::Members members = TRY(base::Members::of(value, {"kind", "path", "name"}, where));
    FileSource file;
    file.path = TRY(members.string("path"));
    // A missing "name" leaves the string empty, but a present one must be a string, so null is
    // refused.
    if (members.find("name") != nullptr) file.name = TRY(members.string("name"));
    return ProfileSource(std::move(file));
  }
  // The accepted kinds are spelled out by hand here, so a new branch above needs its text added
  // too.
  return base::fail(kind_only.invalid(
      "kind",
      fmt::format("unknown variant `{}`, expected one of `subscription`, `file`", kind_text)));
}

// Members are read in the order of the code, not of the input. When several are bad, the first one
// read below is reported.
base::Result<Profile> profile_from_json(const base::ordered_json& value, const std::string& where) {
  // Keep this list in step with the reads below: a name left out counts as unknown, and repeating
  // it would no longer be an error.
  const base::Members members = TRY(base::Members::of(
      value,
      {"id", "name", "source", "node_count", "last_synced_at", "sync_state", "sync_error",
       "created_at", "kernel_check", "connect_mode", "traffic_scope", "current_node"},
      where));
  Profile profile;
  profile.id = TRY(members.string("id"));
  profile.name = TRY(members.string("name"));
  const base::ordered_json* source = members.find("source");
  if (source == nullptr) return base::fail(members.missing("source"));
  // The longer path makes nested errors read "profiles[0].source.kind: ...".
  profile.source = TRY(profile_source_from_json(*source, where + ".source"));
  profile.node_count = TRY(members.uint64("node_count"));
  profile.last_synced_at = TRY(members.optional_int64("last_synced_at"));
  profile.sync_state = TRY(enum_member(members, "sync_state", kSyncStates));
  profile.sync_error = TRY(members.optional_string("sync_error"));
  profile.created_at = TRY(members.int64("created_at"));
  profile.kernel_check = TRY(enum_member(members, "kernel_check", kKernelChecks));
  // These two enumerations may be absent and then become `kTun` and `kSmart`; the other two are
  // required. The explicit `std::optional` is needed because template deduction would fail on a
  // bare enumerator.
  profile.connect_mode =
      TRY(enum_member(members, "connect_mode", kConnectModes, std::optional(ConnectMode::kTun)));
  profile.traffic_scope = TRY(
      enum_member(members, "traffic_scope", kTrafficScopes, std::optional(TrafficScope::kSmart)));
  profile.current_node = TRY(members.optional_string("current_node"));
  return profile;
}

}  // namespace zorv_cli_lib::models
