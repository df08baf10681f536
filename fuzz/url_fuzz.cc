// The URL parser and the subscription link checks on arbitrary text, as pasted by a user.
// A parsed URL serialises to a text that parses to the same URL again (the standard's
// idempotence), and an accepted subscription link keeps its promises: https, the profile
// path, no credentials in the request address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/profiles/subscription_url.h"
#include "base/net/url.h"

namespace url = zorv_cli_lib::url;
namespace subscription_url = zorv_cli_lib::subscription_url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = url::parse(text)) {
    const std::string href = parsed->href();
    auto again = url::parse(href);
    if (!again || again->href() != href) std::abort();
    (void)parsed->host_with_port();
    (void)parsed->pathname();
  }
  (void)subscription_url::valid_token(text);
  if (auto link = subscription_url::SubscriptionUrl::parse(text)) {
    const std::string request = link->request_url();
    if (!request.starts_with("https://") || !request.ends_with(subscription_url::kProfilePath) ||
        request.find('@') != std::string::npos || !subscription_url::valid_token(link->token)) {
      std::abort();
    }
    auto stored = subscription_url::SubscriptionUrl::parse(link->url.href());
    if (!stored || stored->url.href() != link->url.href()) std::abort();
  }
  return 0;
}
