// The only code that reads or changes the macOS system proxy settings: it runs
// "/usr/sbin/networksetup" once per setting and parses its text. The backup record
// (`MacPayload`) travels inside the proxy lease and is also read by the proxy guard, which
// links this module. Stateless and blocking; callable from any thread off the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib::proxy::macos_wire {

// Errors of this layer are plain English texts; callers wrap them in their own messages.
template <typename T>
using WireResult = base::Result<T, std::string>;

enum class ProxyKind { kWeb, kSecure, kSocks };
inline constexpr ProxyKind kAllKinds[] = {ProxyKind::kWeb, ProxyKind::kSecure, ProxyKind::kSocks};

struct Setting {
  bool enabled = false;
  std::string server;
  std::uint16_t port = 0;
  friend bool operator==(const Setting&, const Setting&) = default;
};

struct AutoProxy {
  bool enabled = false;
  std::string url;
  friend bool operator==(const AutoProxy&, const AutoProxy&) = default;
};

struct ServiceState {
  std::string service;
  Setting http;
  Setting https;
  Setting socks;
  // Always present in a backup made here; absent ones are still readable (then the
  // automatic proxy is left as it is on restore).
  std::optional<AutoProxy> auto_proxy;
  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

struct MacPayload {
  std::vector<ServiceState> services;
  friend bool operator==(const MacPayload&, const MacPayload&) = default;
};

// JSON form: members sorted by key, "auto_proxy": null when absent.
base::json to_json(const MacPayload& payload);
// Reads by key name (or the positional array form); unknown keys are ignored. The error
// text says what did not fit.
WireResult<MacPayload> payload_from_json(const base::json& value);

// "127.0.0.1:17890": server, colon, port in decimal.
std::string endpoint_of(const Setting& setting);

// The tool's output read into values. No tool is run; any text is accepted.
// "-listallnetworkservices": the enabled services, in order (may be empty).
std::vector<std::string> parse_service_list(std::string_view output);
// "-getwebproxy" and its siblings: the last "Enabled:", "Server:" and "Port:" lines.
Setting parse_setting(std::string_view output);
// "-getautoproxyurl": the last "URL:" (unless "(null)") and "Enabled:" lines.
AutoProxy parse_auto_proxy(std::string_view output);

WireResult<std::string> run(const std::vector<std::string>& args);
WireResult<std::vector<std::string>> list_services();
WireResult<Setting> read(ProxyKind kind, const std::string& service);
WireResult<void> set_endpoint(const std::string& service, ProxyKind kind, const std::string& server,
                              std::uint16_t port);
WireResult<void> restore_one(const std::string& service, ProxyKind kind, const Setting& setting);
WireResult<base::json> capture();
WireResult<void> apply(std::uint16_t port);
// Puts the backup back, setting by setting, finishing whatever an earlier restore or apply
// left half-way. A setting already equal to its backup is not written; one in a state only
// this system leaves (see `is_ours`) is written back; any other (someone changed it to
// something else meanwhile) is left as it is, and so is the rest of that service but for
// settings still at the lease's endpoint.
WireResult<void> restore(const base::json& backup, const std::string& lease_endpoint);
// The settings of the backup's services that `restore` would still write: a restore is
// finished only when this is zero.
WireResult<std::uint32_t> unfinished_settings(const base::json& backup,
                                              const std::string& lease_endpoint);

// One reading of the settings in force for a recovery from a backup: what the recovery decides
// from, and what its restore then works from, so that no setting is read twice.
struct Reading {
  // What `active_endpoints` answers.
  std::vector<std::string> active;
  // What `unfinished_settings` answers for the backup and the lease's endpoint.
  std::uint32_t unfinished = 0;
  // The backup's services as they were read, in the backup's order; the automatic proxy only
  // where the backup has one.
  std::vector<ServiceState> backed_up;
};
// Reads every enabled service's settings and, once, those of the backup's services that are
// not enabled, and the automatic proxy where the backup has one: the runs of
// `active_endpoints` and `unfinished_settings`, without the second read of a service in both.
// The errors are theirs, in the same order.
WireResult<Reading> read_for_recovery(const base::json& backup, const std::string& lease_endpoint);
// `restore` from a reading of this backup instead of a read of its own: the same writes, as long
// as nothing changed the settings since the reading (a recovery reads once the dead owner's last
// calls have landed).
WireResult<void> restore(const base::json& backup, const std::string& lease_endpoint,
                         const Reading& now);
// Whether `now` is a state that only the apply or a restore cut off part-way leaves, for a
// setting whose backup is `saved`: switched on at the lease's endpoint; switched on at the
// backup's own server and port (written, not yet switched off); switched on with no server
// (an empty endpoint written, the tool switches it on).
bool is_ours(const Setting& now, const Setting& saved, const std::string& lease_endpoint);
// The same for the automatic proxy: the apply switched it off, the restore did not yet put
// it back on.
bool is_ours(const AutoProxy& now, const AutoProxy& saved);
WireResult<std::optional<std::string>> current();
WireResult<std::vector<std::string>> active_endpoints();
std::optional<std::string> original_endpoint(const base::json& backup);
WireResult<std::uint32_t> clear_stale_endpoints(std::uint16_t lowest, std::uint16_t highest);

}  // namespace zorv_cli_lib::proxy::macos_wire
