// The one decision behind every system-proxy recovery, shared by the application and the
// proxy guard: given what is in force now, what the backup held and what the lease applied,
// put the backup back, do nothing, or leave someone else's change alone. Pure; any thread.
//
// The decision looks at every active endpoint, not only the first: a restore goes service by
// service, so after a crash part-way through it the first service can already hold its own
// proxy again while a later one still points at the lease's endpoint. As long as any service
// does, the restore is not done.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorv_cli_lib::proxy::recovery {

struct Decision {
  enum class Kind { kRestore, kAlreadyRestored, kLeaveAlone };
  Kind kind = Kind::kAlreadyRestored;
  // For LeaveAlone: the foreign endpoint now in force, or none when no proxy is on.
  std::optional<std::string> endpoint;

  static Decision restore() { return {Kind::kRestore, std::nullopt}; }
  static Decision already_restored() { return {Kind::kAlreadyRestored, std::nullopt}; }
  static Decision leave_alone(std::optional<std::string> endpoint) {
    return {Kind::kLeaveAlone, std::move(endpoint)};
  }
  friend bool operator==(const Decision&, const Decision&) = default;
};

// `active` holds every active endpoint in walk order (services, then web, secure, socks); its
// first entry is the current endpoint. Endpoints are compared as exact text.
Decision decide(const std::vector<std::string>& active,
                const std::optional<std::string>& backup_endpoint,
                const std::string& lease_endpoint);

// The first active endpoint, or none.
std::optional<std::string> first_endpoint(const std::vector<std::string>& active);

// How recovery log lines show an optional endpoint: None, or Some("127.0.0.1:17890").
std::string debug_form(const std::optional<std::string>& endpoint);

}  // namespace zorv_cli_lib::proxy::recovery
