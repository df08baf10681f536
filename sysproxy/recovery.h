// The one decision behind every system-proxy recovery, shared by the application and the
// proxy guard: given what is in force now, what the backup held and what the lease applied,
// put the backup back, do nothing, or leave someone else's change alone; and the wait for a
// dead owner's last networksetup calls that comes before it. Any thread.
//
// The decision looks at every active endpoint, not only the first: a restore goes service by
// service, so after a crash part-way through it the first service can already hold its own
// proxy again while a later one still points at the lease's endpoint. As long as any service
// does, the restore is not done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"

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
// first entry is the current endpoint. Endpoints are compared as exact text. `unfinished`
// counts the settings that are neither back to the backup nor changed by someone else: an
// apply or a restore was cut off there, so the restore is not done, whatever the endpoints
// look like.
Decision decide(const std::vector<std::string>& active,
                const std::optional<std::string>& backup_endpoint,
                const std::string& lease_endpoint, std::uint32_t unfinished);

// The first active endpoint, or none.
std::optional<std::string> first_endpoint(const std::vector<std::string>& active);

// How long a recovery waits for the dead owner's last networksetup calls, and how often it
// looks.
inline constexpr std::chrono::seconds kOwnerCallsLimit{10};
inline constexpr std::chrono::milliseconds kOwnerCallsPoll{100};

// True while a networksetup call that the lease's owner started before it died may still be
// running, and so may still change a setting after a recovery has read it. The calls are
// found through the owner's process group: the application leads its own (launchd starts it
// in a session of its own) and its networksetup children stay in it. The caller's own process
// and group never count: they do not empty while it waits.
bool owner_calls_running(std::uint32_t owner_pid);

// An application killed while it changed the settings can leave a call running that lands
// after a recovery has read them: its verdict would then be made on settings about to change
// (a restore judged done, or the lease's endpoint written back after it). Waits, within
// kOwnerCallsLimit, until `running` answers false; usually it does at once and nothing waits.
void wait_for_owner_calls(const std::function<bool()>& running, base::Clock& clock);

// How recovery log lines show an optional endpoint: None, or Some("127.0.0.1:17890").
std::string debug_form(const std::optional<std::string>& endpoint);

}  // namespace zorv_cli_lib::proxy::recovery
