// The download of one subscription's configuration over the application's HTTP client:
// an authenticated GET with a whole-request time-out and a hard size cap, whose outcome
// tells the provider's refusals apart from other failures. No state between calls; it
// blocks its thread for the exchange, so callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "app/profiles/subscription_url.h"
#include "base/net/http_client.h"

namespace zorv_cli_lib::fetch {

inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::size_t kBodyCap = 524288;
inline constexpr std::size_t kErrorBodyKept = 2048;
inline constexpr std::size_t kExcerptCodePoints = 200;
inline constexpr std::size_t kInitialBodyBuffer = 8192;

// The configuration text: valid UTF-8, at most kBodyCap bytes.
struct Ok {
  std::string text;
  friend bool operator==(const Ok&, const Ok&) = default;
};
// The provider answered 401.
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
// The provider answered 403.
struct Forbidden {
  friend bool operator==(const Forbidden&, const Forbidden&) = default;
};
// The provider answered 429; the seconds of Retry-After when it is a plain number.
struct RateLimited {
  std::optional<std::uint64_t> retry_after;
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
// Any other failure, with the Chinese message to show.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using FetchOutcome = std::variant<Ok, Unauthorized, Forbidden, RateLimited, Failed>;

// GET of the link's request address with basic authentication (user "zorv", the token).
// `timeout` covers the whole exchange; only tests pass anything but the constant. A stop
// request ends the download as a failure.
FetchOutcome fetch_profile(const Client& client, const subscription_url::SubscriptionUrl& link,
                           const std::stop_token& stop = {},
                           std::chrono::milliseconds timeout = kRequestTimeout);

// "同步超时", "连不上服务器" or "网络请求失败", by the client's classification.
std::string network_message(const HttpError& error);

// The seconds of a Retry-After value when it is a plain decimal number (an optional "+",
// blanks around it); nothing for dates, fractions, signs and anything else.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);

}  // namespace zorv_cli_lib::fetch
