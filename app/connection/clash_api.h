// The application's client for a running proxy core's controller HTTP API: readiness, a
// selector group's current member, switching it, its members, and the running selector
// group, over the application's one HTTP client. Every call is one request with a fixed
// whole-request time-out and keeps no state; any number may run at once from any thread.
// Each blocks its thread for at most its time-out: call from the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/clash_endpoint.h"
#include "base/net/http_client.h"
#include "base/result.h"

namespace zorv_cli_lib::connection {

inline constexpr std::chrono::milliseconds kVersionTimeout{1000};
inline constexpr std::chrono::milliseconds kGroupTimeout{3000};
inline constexpr std::chrono::milliseconds kListingTimeout{1000};

// Failure texts; {} holds the HTTP client's text, the status with its reason phrase, or the
// JSON reader's text.
inline constexpr const char* kUnreachable = "控制口不可达：{}";
inline constexpr const char* kBadStatus = "控制口返回 HTTP {}";
inline constexpr const char* kUnreadable = "控制口返回读不出来：{}";
inline constexpr const char* kNotJson = "控制口返回的不是 JSON：{}";

// True when GET /version answers 2xx within 1 s.
bool clash_version(const fetch::Client& client, const std::string& address,
                   const std::string& secret, const std::stop_token& stop = {});

// The group's current member ("now"), nothing when it has none, or a failure text.
base::Result<std::optional<std::string>, std::string> clash_get_selector(
    const fetch::Client& client, const std::string& address, const std::string& secret,
    const std::string& group);

// Selects `member` in `group` (PUT {"name": member}), or a failure text.
base::Result<void, std::string> clash_put_selector(const fetch::Client& client,
                                                   const std::string& address,
                                                   const std::string& secret,
                                                   const std::string& group,
                                                   const std::string& member);

// The group's member tags ("all" strings in order); nothing on any failure or when none.
std::optional<std::vector<std::string>> clash_selector_all(const fetch::Client& client,
                                                           const std::string& address,
                                                           const std::string& secret,
                                                           const std::string& group);

// The first entry (in key order) whose type is "selector" in any letter case, else the first
// "urltest"; with its current member when that is a string. Nothing on any failure.
std::optional<std::pair<std::string, std::optional<std::string>>> running_selector(
    const fetch::Client& client, const std::string& address, const std::string& secret);

// "/proxies/" and the tag as one percent-encoded path segment, so the controller receives
// the tag unchanged (a tag of "." or ".." included).
std::string proxies_path(const std::string& tag);

// One request to the controller: "http://" + address + path with the bearer secret.
fetch::Request controller_request(fetch::Method method, const std::string& address,
                                  const std::string& path, const std::string& secret,
                                  std::chrono::milliseconds timeout);

}  // namespace zorv_cli_lib::connection
