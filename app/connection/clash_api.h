// The application's client for a running proxy core's controller HTTP API (readiness, the
// selector's current member, switching it, its members, the running selector group), over
// the application's one HTTP client. Every call is one request with a fixed whole-request
// time-out and no state; any number may run at once from any thread. They block the calling
// thread for at most their time-out: run them on the blocking pool or a task that may wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/clash_endpoint.h"
#include "app/profiles/fetch.h"
#include "base/result.h"

namespace zorv_cli_lib::connection {

inline constexpr std::chrono::milliseconds kVersionTimeout{1000};
inline constexpr std::chrono::milliseconds kGroupTimeout{3000};
inline constexpr std::chrono::milliseconds kListingTimeout{1000};

// Failure texts; the {} holds the HTTP client's, the status line's or the reader's text.
inline constexpr const char* kUnreachable = "控制口不可达：{}";
inline constexpr const char* kBadStatus = "控制口返回 HTTP {}";
inline constexpr const char* kUnreadable = "控制口返回读不出来：{}";
inline constexpr const char* kNotJson = "控制口返回的不是 JSON：{}";

// True when GET /version answers 2xx within 1 s.
bool clash_version(const fetch::Client& client, const std::string& address,
                   const std::string& secret);

// The group's current member ("now"), nothing when it has none, or a failure text.
base::Result<std::optional<std::string>, std::string> clash_get_selector(
    const fetch::Client& client, const std::string& address, const std::string& secret,
    const std::string& group);

// Selects `member` in `group`, or a failure text.
base::Result<void, std::string> clash_put_selector(const fetch::Client& client,
                                                   const std::string& address,
                                                   const std::string& secret,
                                                   const std::string& group,
                                                   const std::string& member);

// The group's member tags ("all" strings in order); nothing on any failure or when empty.
std::optional<std::vector<std::string>> clash_selector_all(const fetch::Client& client,
                                                           const std::string& address,
                                                           const std::string& secret,
                                                           const std::string& group);

// The first group (by key order) whose type is "selector" in any letter case, else the
// first "urltest"; with its current member when that is a string. Nothing on any failure.
std::optional<std::pair<std::string, std::optional<std::string>>> running_selector(
    const fetch::Client& client, const std::string& address, const std::string& secret);

// "/proxies/" + the tag as one percent-encoded path segment (UTF-8 bytes; only unreserved
// characters stay as they are).
std::string proxies_path(const std::string& tag);

// "404 Not Found": the status number and its standard reason phrase.
std::string status_line(long status);

}  // namespace zorv_cli_lib::connection
