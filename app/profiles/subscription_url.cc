/*
 * Turns pasted text into a validated link, or into an error built from a fixed set of refusal
 * texts. `parse` trims the text, lets the URL parser normalise it, then tests scheme, query and
 * fragment, token and path in that order. `host` and `request_url` work on the resulting value and
 * repeat none of these checks.
 */
#include "app/profiles/subscription_url.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zorv_cli_lib::subscription_url {

namespace {

constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";

struct Refusal {
  std::string_view message;
  std::string_view reason;
  std::string_view hint;
};

constexpr Refusal kEmpty{"订阅链接是空的", "", "粘贴主客户端给出的完整链接。"};
constexpr Refusal kNotALink{"这不是一个合法的链接", "",
                            "链接应该以 https:// 开头，从主客户端直接复制。"};
constexpr Refusal kPlainHttp{"订阅链接必须用 https", "http 会把链接里的令牌明文发到网络上",
                             "把链接开头的 http:// 换成 https:// 再试。"};
constexpr Refusal kOtherScheme{"只支持 http(s) 链接", "",
                               "从主客户端复制以 https:// 开头的订阅链接。"};
constexpr Refusal kQueryOrFragment{"链接不能带查询参数或锚点",
                                   "令牌只能放在用户名密码段，放进查询串会进访问日志",
                                   "只保留 https://zorv:<令牌>@主机/v1/mobile/profile 这一段。"};
constexpr Refusal kNoToken{"链接里没有令牌",
                           "主客户端给出的链接形如 https://zorv:<令牌>@主机/v1/mobile/profile",
                           "回主客户端重新复制一次完整链接。"};
constexpr Refusal kBadToken{"链接里的令牌形态不对", "",
                            "回主客户端重新复制一次完整链接，不要手动改动。"};
// This reason is a format pattern, so it needs the two-argument `refuse`; the one-argument form
// would show the braces to the user.
constexpr Refusal kWrongPath{"这不是 Zorv 的订阅链接", "路径应当以 {} 结尾",
                             "从主客户端「在其它设备上使用」里复制 zorv-cli 那一行。"};

AppError refuse(const Refusal& refusal, std::string reason) {
  return AppError::make(kInvalidArgument, std::string(refusal.message))
      .with_reason(std::move(reason))
      .with_hint(std::string(refusal.hint));
}
AppError refuse(const Refusal& refusal) { return refuse(refusal, std::string(refusal.reason)); }

}  // namespace

bool valid_token(std::string_view token) {
  // The length test comes first, so taking the prefix cannot run past the end.
  if (token.size() != kTokenLength || token.substr(0, kTokenPrefix.size()) != kTokenPrefix) {
    return false;
  }
  for (char c : token.substr(kTokenPrefix.size())) {
    // Spelled-out ASCII ranges do not depend on the locale, unlike `std::isalnum`.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppResult<SubscriptionUrl> SubscriptionUrl::parse(std::string_view raw) {
  std::string_view text = base::trim_unicode_space(raw);
  if (text.empty()) return base::fail(refuse(kEmpty));
  auto parsed = url::parse(text);
  if (!parsed) return base::fail(refuse(kNotALink));
  url::Url link = std::move(parsed).value();
  if (link.scheme == "http") return base::fail(refuse(kPlainHttp));
  if (link.scheme != "https") return base::fail(refuse(kOtherScheme));
  // Presence is what counts, so a bare "?" or "#" with nothing after it is refused too.
  if (link.query || link.fragment) return base::fail(refuse(kQueryOrFragment));
  if (link.password.empty()) return base::fail(refuse(kNoToken));
  if (!valid_token(link.password)) return base::fail(refuse(kBadToken));
  // Slashes are stripped from this copy only; the stored link keeps its own path.
  std::string path = link.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path != kProfilePath) {
    return base::fail(refuse(kWrongPath, fmt::format(kWrongPath.reason, kProfilePath)));
  }
  link.set_username(kUserName);
  // Copied before `link` is moved from in the return statement.
  std::string token = link.password;
  return SubscriptionUrl{std::move(link), std::move(token)};
}

std::string SubscriptionUrl::host() const { return url.host_with_port(); }

std::string SubscriptionUrl::request_url() const {
  // Uses the constant path, so trailing slashes accepted by `parse` never reach the request.
  return url.scheme + "://" + host() + std::string(kProfilePath);
}

}  // namespace zorv_cli_lib::subscription_url
