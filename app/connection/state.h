// The connection state machine's values: the five-variant `ConnectionState` and
// `ConnectionSnapshot`, the one view of the connection that commands return, the
// "connection-changed" event carries and the tray follows. Plain values; safe to copy
// between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace zorv_cli_lib::connection {

struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Connecting {
  std::string config_id;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  std::string config_id;
  std::uint32_t pid = 0;
  // The tunnel's start time as the helper reported it (RFC 3339); empty when none.
  std::string since;
  std::optional<std::string> node;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Disconnecting {
  friend bool operator==(const Disconnecting&, const Disconnecting&) = default;
};
struct Failed {
  std::string code;
  std::string message;
  std::string reason;
  std::string hint;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using ConnectionState = std::variant<Idle, Connecting, Connected, Disconnecting, Failed>;

// "idle", "connecting", "connected", "disconnecting", "failed".
std::string_view state_name(const ConnectionState& state);

struct ConnectionSnapshot {
  ConnectionState state;
  std::optional<std::uint64_t> uptime_seconds;
  std::optional<std::string> selected_node;
  std::optional<std::string> proxy_endpoint;

  // {"state", the variant's keys, "uptime_seconds", "selected_node", "proxy_endpoint"}.
  base::ordered_json to_json() const;
  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

// Whole seconds from an RFC 3339 time stamp (with offset) to `now`, truncated toward zero
// and raised to 0 when negative; nothing when the text does not parse.
std::optional<std::uint64_t> seconds_since_rfc3339(std::string_view since,
                                                   std::chrono::system_clock::time_point now);

}  // namespace zorv_cli_lib::connection
