// Subscription links: the check of a pasted link before anything is downloaded or stored,
// the validated value `SubscriptionUrl`, and the two texts derived from it (the host label
// and the address actually requested, without credentials). Plain values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/common/error.h"
#include "base/net/url.h"

namespace zorv_cli_lib::subscription_url {

inline constexpr std::string_view kProfilePath = "/v1/mobile/profile";
// The user name of every stored link and of the download's basic authentication.
inline constexpr std::string_view kUserName = "zorv";
inline constexpr std::size_t kTokenLength = 46;
// The provider's fixed token prefix: two lower-case letters and an underscore.
inline constexpr std::string_view kTokenPrefix = "zv_";

struct SubscriptionUrl {
  // The link as parsed, with "zorv" as user name; `url.href()` is the normalised form that
  // the secret store keeps.
  url::Url url;
  // The password of the link, as the parser left it (percent-escapes not undone).
  std::string token;

  // Runs every check in order; the first that fails decides the "INVALID_ARGUMENT" error.
  static AppResult<SubscriptionUrl> parse(std::string_view raw);

  // The normalised host, and ":port" when the link names a port other than 443.
  std::string host() const;
  // "https://" + host() + "/v1/mobile/profile": no credentials, query or fragment.
  std::string request_url() const;
};

// Exactly 46 bytes: the prefix, then ASCII letters, digits, "-" or "_". Allocates nothing.
bool valid_token(std::string_view token);

}  // namespace zorv_cli_lib::subscription_url
