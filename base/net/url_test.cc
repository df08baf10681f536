#include "base/net/url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace zorv_cli_lib::url {
namespace {

using namespace std::chrono_literals;

// Links a user might paste, and hostile ones. Every case is parsed here and by Node's
// built-in WHATWG `URL`; the two must agree on success and on every component.
const std::vector<std::string> kLinks = {
    // Plain and normalised forms.
    "https://zorv:tok@Example.COM/v1/mobile/profile",
    "HTTPS://EXAMPLE.com:443/v1/mobile/profile/",
    "https://example.com:8443/x",
    "https://example.com:0443/",
    "https://example.com:/",
    "http://h:80/",
    "HTTP://H:0080/a",
    "https://h",
    "https://h?x",
    "https://h#frag",
    "https://h/p?",
    "https://h/p#",
    "https://h/p?#",
    "https://h/p?a=b c'\"<>#f g`\"<>",
    "https://h/?q#f?g#h",
    // White space and controls.
    "  https://h/\n",
    "https://h/v1/mo\tbile/pro\r\nfile",
    // Leading and trailing C0 controls, NUL among them (hence the explicit length).
    std::string("\x01https://h/\x1f\0", 13),
    "https://h/a b",
    // Backslashes and missing slashes.
    "https:\\\\host\\v1\\mobile\\profile",
    "https:host/path",
    "https:/host/path",
    "https:////host/path",
    // Dot segments.
    "https://h/v1/./mobile/../mobile/profile",
    "https://h/v1/%2e%2E/x",
    "https://h/a/..",
    "https://h/a/.",
    "https://h/a/%2e/b/",
    "https://h/..//a",
    // Path encoding.
    "https://h/a b/{c}/\"q\"/<>/`/^/|/%41",
    "https://h/\xc3\xa9/\xe2\x82\xac",
    // User info.
    "https://user:pa ss@host/",
    "https://:tok@host/",
    "https://u:p:q@host/",
    "https://a@b@host/",
    "https://a:b@c:d@host/",
    "https://@host/",
    "https://u:@host/",
    "https://u@/",
    "https://u:p@:443/",
    "https://u:p%zz@host/",
    "https://zorv:\xc3\xa9t\xc3\xa9@host/",
    "https://zorv:to%6Ben@host/",
    "https://zorv:a/b@host/",
    "https://zo rv:a;b=c[d]^|`{}@host/",
    // Ports.
    "https://h:65535/",
    "https://h:65536/",
    "https://h:99999999999999999999/",
    "https://h:12a/",
    "https://h:-1/",
    "https://h: 1/",
    // IPv6.
    "https://[::1]:8443/p",
    "https://[2001:DB8::1]/",
    "https://[::ffff:192.168.0.1]/",
    "https://[1:0:0:2::3:0]/",
    "https://[0:0:0:0:0:0:0:0]/",
    "https://[1:0:0:0:1:0:0:0]/",
    "https://[::1/",
    "https://[1:2:3:4:5:6:7:8:9]/",
    "https://[::1.2.3.256]/",
    "https://[::1.2.3]/",
    "https://[:1]/",
    "https://[1::2::3]/",
    "https://[g::1]/",
    "https://[::1]x/",
    "https://x[::1]/",
    // IPv4 forms.
    "https://0x7f.1/",
    "https://127.1/",
    "https://2130706433/",
    "https://017700000001/",
    "https://0x/",
    "https://256.0.0.1/",
    "https://1.2.3.4.5/",
    "https://1.2.3.4./",
    "https://1.2.3.256/",
    "https://1.2.65536/",
    "https://4294967296/",
    "https://example.0x/",
    "https://example.123/",
    "https://123.example/",
    "https://09.1/",
    // Internationalised and encoded hosts.
    "https://b\u00fccher.de/",
    "https://B\u00dcCHER.de/",
    "https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/",
    "https://xn--bcher-kva.de/",
    "https://XN--BCHER-KVA.de/",
    "https://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\u3002\uff43\uff4f\uff4d/",
    "https://example%2Ecom/",
    "https://ex%41mple.com/",
    "https://xn--a.com/",
    "https://ex%ffample.com/",
    "https://fa\xc3\x9f.de/",
    "https://\xc3\xbc%00/",
    "https://axn--\xe3\x80\x82t.example/",
    "https://a-\xef\xbc\x8e-x/",
    // Internationalised hosts that IDNA 2008 alone would refuse: symbols and emoji, U+2010,
    // hyphens beside non-ASCII letters and in the third and fourth places, ASCII symbols in a
    // non-ASCII label, deviation characters kept (non-transitional).
    "https://\u2603.net/",
    "https://\U0001F4A9.la/",
    "https://a\u2010b.example/",
    "https://\u00fc-x.example/",
    "https://-\u00fc.example/",
    "https://\u00fc-.example/",
    "https://ab--\u00fc.example/",
    "https://\u00fc\"{}.example/",
    "https://\u00df.de/",
    "https://\u03c2.gr/",
    "https://xn--n3h.NET/",
    "https://xn--zca.de/",
    "https://\ufeffexample.com/",
    "https://exa\u00admple.com/",
    "https://\u2474.example/",
    // Composition under normalisation: "<" or "=" with U+0338 become a permitted letter.
    "https://a<\u0338b.example/",
    "https://a=\u0338b.example/",
    "https://\u0301a.example/",
    "https://\ufffd.example/",
    "https://a\u3002b\uff0ec\uff61d/",
    "https://%E2%98%83.net/",
    "https://%C3%BC%25.example/",
    // Right-to-left labels: Arabic and Hebrew letters with digits of one kind, and a label
    // that mixes European and Arabic-Indic digits (refused).
    "https://\u05d0\u05d1.example/",
    "https://\u05d01.example/",
    "https://\u05d0\u0661.example/",
    "https://\u0639\u0631\u0628\u064a.example/",
    "https://\u0639\u0631\u0628\u064a1.example/",
    "https://a1.\u0639\u0631\u0628\u064a/",
    "https://\u06f1\u06f2\u06f3.example/",
    "https://\u05d01\u0661.example/",
    "https://a.\u05d01\u0661/",
    "https://\u0661\u0662\u06631.example/",
    "https://\u05d0a.example/",
    // Joiners: ZWNJ after a virama or between joining letters is allowed, ZWJ after a
    // virama is allowed; either of them anywhere else is refused.
    "https://\u0915\u094d\u200d\u0937.example/",
    "https://\u0915\u094d\u200c\u0937.example/",
    "https://\u0628\u200c\u0627.example/",
    "https://\u0627\u200c\u0628.example/",
    "https://a\u200cb.example/",
    "https://a\u200db.example/",
    "https://a.b\u200d/",
    "https://xn--a-sgn.example/",
    // Invalid Punycode.
    "https://xn--ab.example/",
    "https://xn--.example/",
    "https://xn--a-ecp.ru/",
    // Forbidden host characters.
    "https://ex ample.com/",
    "https://exa<mple.com/",
    "https://exa%25mple.com/",
    "https://a^b.com/",
    "https://a|b/",
    "https://%/",
    "https://a%00b/",
    "https://a%20b/",
    "https://under_score.example/",
    "https://example.com./",
    "https://a..b/",
    // Other schemes.
    "ftp://h/x",
    "ws://h:80/",
    "wss://h:443/",
    "mailto:a@b",
    "javascript:alert(1)",
    "file:///etc/passwd",
    "file://localhost/x",
    "file://host/x",
    "data:text/plain,hi",
    "foo://ex ample/",
    "foo://host:12/p?q#f",
    "foo:/a/../b",
    "a+b-c.d:rest",
    // Not links.
    "",
    "example.com/v1/mobile/profile",
    "//h/p",
    "1http://h/",
    "https://",
    "https:///",
    "http://[",
    "h ttps://h/",
    ":foo",
};

struct NodeResult {
  bool ok = false;
  std::string href, protocol, username, password, host, pathname, search, hash;
};

std::optional<std::filesystem::path> find_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

constexpr const char* kNodeScript = R"(
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((text) => {
    try {
      const u = new URL(text);
      return { ok: true, href: u.href, protocol: u.protocol, username: u.username,
               password: u.password, host: u.host, pathname: u.pathname,
               search: u.search, hash: u.hash };
    } catch (e) {
      return { ok: false };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
)";

TEST(Url, AgreesWithNodeOnEveryLink) {
  auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed; the comparison with its URL parser is skipped";

  base::json links = base::json::array();
  for (const std::string& link : kLinks) links.push_back(link);
  base::Command command;
  command.argv = {node->string(), "-e", kNodeScript};
  command.in = base::Stdio::pipe();
  auto output = base::run(command, 60s, links.dump());
  ASSERT_TRUE(output.has_value()) << output.error().message;
  ASSERT_TRUE(output->status.success()) << output->err;
  auto parsed = base::parse_json(output->out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), kLinks.size());

  for (std::size_t i = 0; i < kLinks.size(); ++i) {
    const base::json& expected = (*parsed)[i];
    SCOPED_TRACE("link #" + std::to_string(i) + ": " + base::json(kLinks[i]).dump());
    auto url = parse(kLinks[i]);
    EXPECT_EQ(url.has_value(), expected["ok"].get<bool>())
        << (url ? "accepted as " + url->href() : "refused: " + url.error().message);
    if (!url || !expected["ok"].get<bool>()) continue;
    EXPECT_EQ(url->href(), expected["href"].get<std::string>());
    EXPECT_EQ(url->scheme + ":", expected["protocol"].get<std::string>());
    EXPECT_EQ(url->username, expected["username"].get<std::string>());
    EXPECT_EQ(url->password, expected["password"].get<std::string>());
    EXPECT_EQ(url->host_with_port(), expected["host"].get<std::string>());
    EXPECT_EQ(url->pathname(), expected["pathname"].get<std::string>());
    EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "",
              expected["search"].get<std::string>());
    EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "",
              expected["hash"].get<std::string>());
  }
}

// Hosts that UTS #46 refuses but that the Node on this machine accepts, so they cannot sit in
// the table above: a label of a right-to-left name that starts with a digit, and an xn-- label
// that decodes to ASCII only.
TEST(Url, RefusesHostsTheStandardRefusesWhereNodeIsLenient) {
  for (const char* link :
       {"https://1\u05d0.example/", "https://0\u00e0.\u05d0/",
        "https://1\u0639\u0631\u0628\u064a.example/", "https://xn--abc-.example/"}) {
    auto url = parse(link);
    EXPECT_FALSE(url.has_value()) << link << " accepted as " << url->href();
  }
}

TEST(Url, KeepsEmptyQueryAndFragmentAsPresent) {
  struct Case {
    const char* link;
    bool query;
    bool fragment;
  };
  for (const Case& c : {Case{"https://h/p", false, false}, Case{"https://h/p?", true, false},
                        Case{"https://h/p#", false, true}, Case{"https://h/p?#", true, true}}) {
    auto url = parse(c.link);
    ASSERT_TRUE(url.has_value()) << c.link;
    EXPECT_EQ(url->query.has_value(), c.query) << c.link;
    EXPECT_EQ(url->fragment.has_value(), c.fragment) << c.link;
  }
}

TEST(Url, SetUsernameEncodesAndSkipsUrlsWithoutHost) {
  auto url = parse("https://:tok@h:8443/p");
  ASSERT_TRUE(url.has_value());
  url->set_username("zorv");
  EXPECT_EQ(url->href(), "https://zorv:tok@h:8443/p");
  url->set_username("a b@");
  EXPECT_EQ(url->username, "a%20b%40");

  auto mail = parse("mailto:x@y");
  ASSERT_TRUE(mail.has_value());
  mail->set_username("zorv");
  EXPECT_EQ(mail->href(), "mailto:x@y");
}

TEST(Url, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(parse("https://h/\xff").has_value());
  EXPECT_FALSE(parse("https://h/\xc3").has_value());
}

}  // namespace
}  // namespace zorv_cli_lib::url
