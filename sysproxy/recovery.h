// The one decision behind every system-proxy recovery, shared by the application and the
// proxy guard: given what is in force now, what the backup held and what the lease applied,
// put the backup back, do nothing, or leave someone else's change alone. Pure; any thread.
#pragma once

#include <optional>
#include <string>

namespace zorv_cli_lib::proxy::recovery {

struct Decision {
  enum class Kind { Restore, AlreadyRestored, LeaveAlone };
  Kind kind = Kind::AlreadyRestored;
  // For LeaveAlone: the foreign endpoint now in force, or none when no proxy is on.
  std::optional<std::string> endpoint;

  static Decision restore() { return {Kind::Restore, std::nullopt}; }
  static Decision already_restored() { return {Kind::AlreadyRestored, std::nullopt}; }
  static Decision leave_alone(std::optional<std::string> endpoint) {
    return {Kind::LeaveAlone, std::move(endpoint)};
  }
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Endpoints are compared as exact text.
Decision decide(const std::optional<std::string>& current,
                const std::optional<std::string>& backup_endpoint,
                const std::string& lease_endpoint);

// How recovery log lines show an optional endpoint: None, or Some("127.0.0.1:17890").
std::string debug_form(const std::optional<std::string>& endpoint);

}  // namespace zorv_cli_lib::proxy::recovery
