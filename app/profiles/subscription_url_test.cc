/*
 * Checks subscription link handling with tables of cases: the token form alone, links that must be
 * accepted, and links that must be refused. An accepted link is compared in both derived forms,
 * the address to request and the link to store, since the two differ in credentials and in
 * trailing slashes. A refused link is compared text by text, which also fixes the order of the
 * checks, because several inputs have more than one fault.
 */
#include "app/profiles/subscription_url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zorv_cli_lib::subscription_url {
namespace {

// A well-formed token: the prefix and 43 allowed bytes.
const std::string kToken =
    std::string(kTokenPrefix) + "Abc-def_0123456789ABCDEFGHIJKLMNOPQRSTUVWXY";

// Puts the good token between the two parts, so a case shows only what surrounds it.
std::string link(std::string_view before_token, std::string_view after_token) {
  return std::string(before_token) + kToken + std::string(after_token);
}

// What an accepted link becomes: the address requested (no user part) and the link stored
// (user "zorv", the token), for `host`, the profile path and `tail`.
std::string request_url(std::string_view host) {
  return fmt::format("https://{}/v1/mobile/profile", host);
}
// `tail` holds the trailing slashes that the stored link keeps and the requested address drops.
std::string stored_url(std::string_view host, std::string_view tail = "") {
  return fmt::format("https://zorv:{}@{}/v1/mobile/profile{}", kToken, host, tail);
}

TEST(SubscriptionUrl, TokenForm) {
  // Guards the cases below, whose cut positions assume 3 prefix bytes and 43 others.
  ASSERT_EQ(kToken.size(), 46u);
  EXPECT_TRUE(valid_token(kToken));
  struct Case {
    std::string token;
    const char* what;
  };
  // Only the 45-byte, 47-byte and empty tokens have a wrong length. The others are still 46 bytes
  // long, for example 44 plus the two bytes of the accented letter, or 43 plus the three of the
  // percent-escape, so they must fail on the prefix or on a character.
  for (const Case& c : {
           Case{kToken.substr(0, 45), "45 bytes"},
           Case{kToken + "a", "47 bytes"},
           Case{kToken.substr(0, 45) + ".", "a full stop"},
           Case{kToken.substr(0, 44) + "\xc3\xa9", "a non-ASCII letter"},
           Case{"xx_" + kToken.substr(3), "another prefix"},
           Case{"ZV_" + kToken.substr(3), "the prefix in capitals"},
           Case{kToken.substr(0, 43) + "%41", "a percent-escape"},
           Case{"", "empty"},
       }) {
    EXPECT_FALSE(valid_token(c.token)) << c.what;
  }
}

TEST(SubscriptionUrl, AcceptsAndNormalises) {
  // `host`, `request_url` and `stored` are the expected outputs for `raw`. With "//" after the
  // path, `request_url` ends at "profile" while `stored` still ends in "//".
  struct Case {
    std::string raw;
    std::string host;
    std::string request_url;
    std::string stored;
  };
  for (const Case& c : {
           // The plain case: nothing needs normalising, so the later ones can be read as
           // variations of it.
           Case{link("https://zorv:", "@sub.example.com/v1/mobile/profile"), "sub.example.com",
                request_url("sub.example.com"), stored_url("sub.example.com")},
           // White space around, a pasted line break, a tab.
           Case{link(" \t\n https://zorv:", "@h.example/v1/mobile/profile\r\n"), "h.example",
                request_url("h.example"), stored_url("h.example")},
           // Unicode white space (no-break and ideographic spaces).
           Case{link("\xc2\xa0\xe3\x80\x80https://zorv:",
                     "@h.example/v1/mobile/profile\xe3\x80\x80"),
                "h.example", request_url("h.example"), stored_url("h.example")},
           // Scheme and host in capitals; trailing slashes.
           Case{link("HTTPS://zorv:", "@SUB.Example.COM/v1/mobile/profile//"), "sub.example.com",
                request_url("sub.example.com"), stored_url("sub.example.com", "//")},
           // Empty and other user names become "zorv".
           Case{link("https://:", "@h.example/v1/mobile/profile"), "h.example",
                request_url("h.example"), stored_url("h.example")},
           Case{link("https://someone:", "@h.example/v1/mobile/profile"), "h.example",
                request_url("h.example"), stored_url("h.example")},
           // Ports: 443 dropped, 8443 kept.
           Case{link("https://zorv:", "@h.example:443/v1/mobile/profile"), "h.example",
                request_url("h.example"), stored_url("h.example")},
           Case{link("https://zorv:", "@h.example:8443/v1/mobile/profile/"), "h.example:8443",
                request_url("h.example:8443"), stored_url("h.example:8443", "/")},
           // Internationalised and IPv6 hosts.
           Case{link("https://zorv:",
                     "@B\xc3\x9c"
                     "cher.example/v1/mobile/profile"),
                "xn--bcher-kva.example", request_url("xn--bcher-kva.example"),
                stored_url("xn--bcher-kva.example")},
           Case{link("https://zorv:", "@\u2603.example/v1/mobile/profile"), "xn--n3h.example",
                request_url("xn--n3h.example"), stored_url("xn--n3h.example")},
           Case{link("https://zorv:", "@[2001:DB8::1]:8443/v1/mobile/profile"),
                "[2001:db8::1]:8443", request_url("[2001:db8::1]:8443"),
                stored_url("[2001:db8::1]:8443")},
           // Dot segments are resolved by the parser before the path check.
           Case{link("https://zorv:", "@h.example/v1/x/../mobile/./profile"), "h.example",
                request_url("h.example"), stored_url("h.example")},
       }) {
    auto parsed = SubscriptionUrl::parse(c.raw);
    // The message is streamed only when the assertion fails, so `error()` is not called on a
    // successful result.
    ASSERT_TRUE(parsed.has_value()) << c.raw << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host(), c.host) << c.raw;
    EXPECT_EQ(parsed->request_url(), c.request_url) << c.raw;
    // Covers the serialised link as a whole, including the replaced user name and the kept
    // slashes.
    EXPECT_EQ(parsed->url.href(), c.stored) << c.raw;
    // The token must come through untouched, capitals included, even where the scheme and host are
    // lowered.
    EXPECT_EQ(parsed->token, kToken) << c.raw;
    // The user name is the fixed one whether the input had none, the same or another.
    EXPECT_EQ(parsed->url.username, "zorv") << c.raw;
  }
}

TEST(SubscriptionUrl, RefusesInOrderWithTheTexts) {
  struct Case {
    std::string raw;
    std::string message;
    std::string reason;
    std::string hint;
  };
  // Begins at the "@", so it can follow either `link`'s token or a damaged token written out in a
  // case.
  const std::string good_tail = "@h.example/v1/mobile/profile";
  for (const Case& c : {
           Case{"", "订阅链接是空的", "", "粘贴主客户端给出的完整链接。"},
           Case{" \n\t\xe3\x80\x80 ", "订阅链接是空的", "", "粘贴主客户端给出的完整链接。"},
           Case{"h.example/v1/mobile/profile", "这不是一个合法的链接", "",
                "链接应该以 https:// 开头，从主客户端直接复制。"},
           Case{"https://zorv:" + kToken + "@/v1/mobile/profile", "这不是一个合法的链接", "",
                "链接应该以 https:// 开头，从主客户端直接复制。"},
           Case{"https://zorv:" + kToken + "@h.example:99999/v1/mobile/profile",
                "这不是一个合法的链接", "", "链接应该以 https:// 开头，从主客户端直接复制。"},
           // A right-to-left host label mixing European and Arabic-Indic digits.
           Case{"https://zorv:" + kToken + "@\u05d01\u0661.example/v1/mobile/profile",
                "这不是一个合法的链接", "", "链接应该以 https:// 开头，从主客户端直接复制。"},
           // Plain http is refused before the token is looked at, also with a perfect one.
           Case{link("http://zorv:", good_tail), "订阅链接必须用 https",
                "http 会把链接里的令牌明文发到网络上", "把链接开头的 http:// 换成 https:// 再试。"},
           Case{"HTTP://h.example/", "订阅链接必须用 https", "http 会把链接里的令牌明文发到网络上",
                "把链接开头的 http:// 换成 https:// 再试。"},
           Case{link("ftp://zorv:", good_tail), "只支持 http(s) 链接", "",
                "从主客户端复制以 https:// 开头的订阅链接。"},
           Case{"mailto:someone@h.example", "只支持 http(s) 链接", "",
                "从主客户端复制以 https:// 开头的订阅链接。"},
           Case{link("https://zorv:", good_tail + "?"), "链接不能带查询参数或锚点",
                "令牌只能放在用户名密码段，放进查询串会进访问日志",
                "只保留 https://zorv:<令牌>@主机/v1/mobile/profile 这一段。"},
           Case{link("https://zorv:", good_tail + "#"), "链接不能带查询参数或锚点",
                "令牌只能放在用户名密码段，放进查询串会进访问日志",
                "只保留 https://zorv:<令牌>@主机/v1/mobile/profile 这一段。"},
           Case{"https://h.example/v1/mobile/profile?token=" + kToken, "链接不能带查询参数或锚点",
                "令牌只能放在用户名密码段，放进查询串会进访问日志",
                "只保留 https://zorv:<令牌>@主机/v1/mobile/profile 这一段。"},
           Case{"https://h.example/v1/mobile/profile", "链接里没有令牌",
                "主客户端给出的链接形如 https://zorv:<令牌>@主机/v1/mobile/profile",
                "回主客户端重新复制一次完整链接。"},
           Case{"https://zorv:@h.example/v1/mobile/profile", "链接里没有令牌",
                "主客户端给出的链接形如 https://zorv:<令牌>@主机/v1/mobile/profile",
                "回主客户端重新复制一次完整链接。"},
           Case{"https://zorv:" + kToken.substr(1) + good_tail, "链接里的令牌形态不对", "",
                "回主客户端重新复制一次完整链接，不要手动改动。"},
           // A non-ASCII letter is percent-encoded by the parser and so never passes.
           Case{"https://zorv:" + kToken.substr(0, 45) + "\xc3\xa9" + good_tail,
                "链接里的令牌形态不对", "", "回主客户端重新复制一次完整链接，不要手动改动。"},
           Case{"https://zorv:" + kToken + "@h.example/v1/mobile/Profile", "这不是 Zorv 的订阅链接",
                "路径应当以 /v1/mobile/profile 结尾",
                "从主客户端「在其它设备上使用」里复制 zorv-cli 那一行。"},
           Case{"https://zorv:" + kToken + "@h.example/v1/mobile/profile/more",
                "这不是 Zorv 的订阅链接", "路径应当以 /v1/mobile/profile 结尾",
                "从主客户端「在其它设备上使用」里复制 zorv-cli 那一行。"},
           Case{"https://zorv:" + kToken + "@h.example", "这不是 Zorv 的订阅链接",
                "路径应当以 /v1/mobile/profile 结尾",
                "从主客户端「在其它设备上使用」里复制 zorv-cli 那一行。"},
       }) {
    auto parsed = SubscriptionUrl::parse(c.raw);
    // Stops the test here on an accepted link, since the checks below need an error to look at.
    ASSERT_FALSE(parsed.has_value()) << c.raw;
    EXPECT_EQ(parsed.error().code, "INVALID_ARGUMENT") << c.raw;
    EXPECT_EQ(parsed.error().message, c.message) << c.raw;
    // For a wrong path this also proves that the expected path was filled into the reason's
    // pattern.
    EXPECT_EQ(parsed.error().reason, c.reason) << c.raw;
    EXPECT_EQ(parsed.error().hint, c.hint) << c.raw;
  }
}

}  // namespace
}  // namespace zorv_cli_lib::subscription_url
