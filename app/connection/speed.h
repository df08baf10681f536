// Node delay tests through a running core's controller, and the two records the front end
// receives from this engine: `NodeDelay` and `Traffic`. The tests block their thread (up to
// 6 s each) and keep no state; any number may run at once, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::speed {

// The core's own per-test time-out, in milliseconds, as sent in the query.
inline constexpr std::string_view kCoreTimeoutMs = "3000";
inline constexpr std::chrono::milliseconds kDelayTimeout{6000};
inline constexpr std::chrono::milliseconds kRetryPause{1000};
// What the core fetches through the node: a plain-HTTP page that answers 204 with no body.
inline constexpr std::string_view kTestUrl = "http://www.gstatic.com/generate_204";
// Delay tests that one caller runs at once.
inline constexpr std::size_t kMaxInFlight = 4;

// Failure texts.
inline constexpr const char* kRequestFailed = "控制口请求失败：{}";
inline constexpr const char* kNotActive = "节点还没生效";
inline constexpr const char* kTestFailed = "测速失败（HTTP {}）：{}";
inline constexpr const char* kNotJson = "测速响应不是 JSON";
inline constexpr const char* kNoDelay = "测速响应缺少 delay";
// Characters (code points) of an error body kept in kTestFailed.
inline constexpr std::size_t kBodyExcerpt = 120;

// One node's delay test as the front end receives it.
struct NodeDelay {
  std::string tag;
  std::optional<std::uint64_t> delay_ms;
  std::optional<std::string> error;

  // {"tag", "delay_ms", "error"} in this order; an absent value is null.
  base::ordered_json to_json() const;
};

// One traffic sample: rates in bytes per second and the core's totals.
struct Traffic {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t up_total = 0;
  std::uint64_t down_total = 0;

  // {"up", "down", "up_total", "down_total"} in this order.
  base::ordered_json to_json() const;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// The delay of one node (or group) in milliseconds, or a failure text.
base::Result<std::uint64_t, std::string> delay(const fetch::Client& client,
                                               const std::string& address,
                                               const std::string& secret, const std::string& tag);

// `delay`, and after a failure a 1-s pause and one more try; when both fail, the first
// failure's text. The pause runs on `clock` and ends early (with the first failure) when
// `stop` is requested.
base::Result<std::uint64_t, std::string> delay_with_retry(
    const fetch::Client& client, const std::string& address, const std::string& secret,
    const std::string& tag, base::Clock& clock, std::stop_token stop = {});

// Runs `test` for every tag as jobs of `pool`, at most `kMaxInFlight` at a time: the first
// ones start together, and each finished test starts the next in list order. `on_result`
// gets (index in `tags`, result) on the calling thread in completion order. Returns once
// every test has finished.
using DelayTest = std::function<base::Result<std::uint64_t, std::string>(const std::string& tag)>;
void delay_each(
    base::ThreadPool& pool, const std::vector<std::string>& tags, const DelayTest& test,
    const std::function<void(std::size_t index, base::Result<std::uint64_t, std::string> result)>&
        on_result,
    std::size_t max_in_flight = kMaxInFlight);

}  // namespace zorv_cli_lib::speed
