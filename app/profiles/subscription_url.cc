#include "app/profiles/subscription_url.h"

#include <fmt/format.h>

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
constexpr Refusal kQueryOrFragment{
    "链接不能带查询参数或锚点", "令牌只能放在用户名密码段，放进查询串会进访问日志",
    "只保留 https://zorv:<令牌>@主机/v1/mobile/profile 这一段。"};
constexpr Refusal kNoToken{"链接里没有令牌",
                           "主客户端给出的链接形如 https://zorv:<令牌>@主机/v1/mobile/profile",
                           "回主客户端重新复制一次完整链接。"};
constexpr Refusal kBadToken{"链接里的令牌形态不对", "",
                            "回主客户端重新复制一次完整链接，不要手动改动。"};
constexpr Refusal kWrongPath{"这不是 Zorv 的订阅链接", "路径应当以 {} 结尾",
                             "从主客户端「在其它设备上使用」里复制 zorv-cli 那一行。"};

AppError refuse(const Refusal& refusal, std::string reason) {
  return AppError::make(kInvalidArgument, std::string(refusal.message))
      .with_reason(std::move(reason))
      .with_hint(std::string(refusal.hint));
}
AppError refuse(const Refusal& refusal) { return refuse(refusal, std::string(refusal.reason)); }

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `at` (0 and length 1 for a byte that does not start
// a well-formed sequence; such a byte is never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                                   : (c & 0xF8) == 0xF0 ? 3 : 99;
  if (extra == 0) return {c, 1};
  if (extra == 99 || at + extra >= text.size()) return {0, 1};
  char32_t cp = c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto d = static_cast<unsigned char>(text[at + k]);
    if ((d & 0xC0) != 0x80) return {0, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, extra + 1};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [cp, length] = decode_at(text, 0);
    if (!unicode_white_space(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, length] = decode_at(text, start);
    if (start + length != text.size() || !unicode_white_space(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace

bool valid_token(std::string_view token) {
  if (token.size() != kTokenLength || token.substr(0, kTokenPrefix.size()) != kTokenPrefix) {
    return false;
  }
  for (char c : token.substr(kTokenPrefix.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppResult<SubscriptionUrl> SubscriptionUrl::parse(std::string_view raw) {
  std::string_view text = trim_white_space(raw);
  if (text.empty()) return base::fail(refuse(kEmpty));
  auto parsed = url::parse(text);
  if (!parsed) return base::fail(refuse(kNotALink));
  url::Url link = std::move(parsed).value();
  if (link.scheme == "http") return base::fail(refuse(kPlainHttp));
  if (link.scheme != "https") return base::fail(refuse(kOtherScheme));
  if (link.query || link.fragment) return base::fail(refuse(kQueryOrFragment));
  if (link.password.empty()) return base::fail(refuse(kNoToken));
  if (!valid_token(link.password)) return base::fail(refuse(kBadToken));
  std::string path = link.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path != kProfilePath) {
    return base::fail(refuse(kWrongPath, fmt::format(fmt::runtime(kWrongPath.reason), kProfilePath)));
  }
  link.set_username(kUserName);
  std::string token = link.password;
  return SubscriptionUrl{std::move(link), std::move(token)};
}

std::string SubscriptionUrl::host() const { return url.host_with_port(); }

std::string SubscriptionUrl::request_url() const {
  return url.scheme + "://" + host() + std::string(kProfilePath);
}

}  // namespace zorv_cli_lib::subscription_url
