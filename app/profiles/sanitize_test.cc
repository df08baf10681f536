/*
 * Runs the `base::json` overload of `sanitize_for_helper` on small configurations and compares the
 * resulting tree or the exact error. Most cases vary only the route and take the rest from
 * `config_with_route`, which also holds members that must disappear. The tests cover the added
 * rules and their positions, the reduced rule sets, the order in which refusals are reported, and
 * configurations without a route.
 */
#include "app/profiles/sanitize.h"

#include <gtest/gtest.h>

#include "app/profiles/config_read.h"

namespace zorv_cli_lib::assemble {
namespace {

// Comparing parsed trees instead of text lets expected objects list their members in any order.
base::json J(std::string_view text) { return base::parse_json(text).value(); }

// This and the next two literals repeat the rules built in sanitize.cc, so a change there has to
// be made here as well.
const char* kSniff =
    R"({"action":"sniff","sniffer":["http","tls","quic","dns"],"timeout":"300ms"})";
const char* kHijack = R"({"action":"hijack-dns","protocol":"dns"})";
const char* kRejectQuic = R"({"action":"reject","protocol":"quic"})";

// Outbound "d" is direct and "a" is not, so a case chooses with its "final" whether the QUIC rule
// is expected. "dns_address", "experimental" and "http_clients" are there to be removed.
base::json config_with_route(std::string_view route) {
  base::json config = J(R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"a","type":"vless"}],
      "inbounds":[{"type":"tun","tag":"tun-in","dns_address":["172.20.0.2"],"mtu":9000}],
      "experimental":{"clash_api":{}},"http_clients":[{"tag":"h"}]})");
  config["route"] = J(route);
  return config;
}

TEST(SanitizeForHelper, RulesAreAddedInFrontAndQuicRejectedOffTheDirectRoute) {
  struct Case {
    const char* name;
    const char* route;
    std::string rules;  // expected "rules" afterwards
  };
  const std::string s = kSniff, h = kHijack, q = kRejectQuic;
  // In the case with "final" set to "a" and one rule of its own, the two missing rules go in front
  // and the QUIC rule goes to the end: sniff, hijack, {"outbound":"a"}, reject. The case with
  // "protocol" as an array shows that only a plain text matches, so a second reject rule is added.
  const Case cases[] = {
      {"no rules, no final", "{}", "[" + s + "," + h + "]"},
      {"hijack already there",
       R"({"rules":[{"outbound":"a"},{"action":"hijack-dns","protocol":"dns"}]})",
       "[" + s + R"(,{"outbound":"a"},)" + h + "]"},
      {"sniff already there", R"({"rules":[{"action":"sniff"}]})",
       "[" + h + R"(,{"action":"sniff"}])"},
      {"final direct adds no QUIC rule", R"({"final":"d"})", "[" + s + "," + h + "]"},
      {"final elsewhere appends the QUIC rule", R"({"final":"a","rules":[{"outbound":"a"}]})",
       "[" + s + "," + h + R"(,{"outbound":"a"},)" + q + "]"},
      {"an existing QUIC reject counts",
       R"({"final":"a","rules":[{"protocol":"quic","action":"reject","x":1}]})",
       "[" + s + "," + h + R"(,{"action":"reject","protocol":"quic","x":1}])"},
      {"an array protocol does not count",
       R"({"final":"a","rules":[{"protocol":["quic"],"action":"reject"}]})",
       "[" + s + "," + h + R"(,{"action":"reject","protocol":["quic"]},)" + q + "]"},
      {"rules not an array are left alone", R"({"final":"a","rules":{"x":1}})", R"({"x":1})"},
  };
  for (const Case& c : cases) {
    auto result = sanitize_for_helper(config_with_route(c.route));
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ((*result)["route"]["rules"], J(c.rules)) << c.name;
    EXPECT_FALSE(result->contains("experimental")) << c.name;
    EXPECT_FALSE(result->contains("http_clients")) << c.name;
    // Compared as text: "dns_address" is gone, the other members stay, and `dump` writes them in
    // key order.
    EXPECT_EQ((*result)["inbounds"].dump(), R"([{"mtu":9000,"tag":"tun-in","type":"tun"}])");
  }
}

// With no direct outbound there is no tag to compare "final" with, and the rule must still be
// added. It is looked for with `back()` because it is appended last.
TEST(SanitizeForHelper, QuicRuleWhenTheConfigurationHasNoDirectOutbound) {
  base::json config = J(R"({"outbounds":[{"tag":"a","type":"vless"}],"route":{"final":"a"}})");
  auto result = sanitize_for_helper(config);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["route"]["rules"].back(), J(kRejectQuic));
}

TEST(SanitizeForHelper, RuleSetsShrinkToTheirTags) {
  auto result = sanitize_for_helper(config_with_route(
      R"({"rule_set":[{"tag":"geo","type":"remote","url":"https://x/y.srs","format":"binary"},
                      {"tag":"b"}],"default_http_client":"h","default_domain_resolver":"r",
          "auto_detect_interface":true})"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["route"]["rule_set"], J(R"([{"tag":"geo"},{"tag":"b"}])"));
  EXPECT_FALSE((*result)["route"].contains("default_http_client"));
  EXPECT_EQ((*result)["route"]["default_domain_resolver"], "r");

  // An object in place of the array is passed through whole, "url" included, since only arrays are
  // reduced.
  auto not_array = sanitize_for_helper(config_with_route(R"({"rule_set":{"tag":"x","url":"u"}})"));
  ASSERT_TRUE(not_array);
  EXPECT_EQ((*not_array)["route"]["rule_set"], J(R"({"tag":"x","url":"u"})"));
}

TEST(SanitizeForHelper, RefusalsComeInOrderWithExactTexts) {
  struct Case {
    const char* name;
    base::json config;
    std::string_view code;
    std::string message;
    std::string_view hint;
  };
  // Has forbidden members on both levels. The route one must win, and "alpha" must be named
  // although "zeta" is written first.
  base::json both = config_with_route(R"({"zeta":1,"alpha":2})");
  both["ntp"] = base::json::object();
  // "zz" is added before "certificate", so a report in insertion order would name the wrong one.
  base::json two_top = config_with_route("{}");
  two_top["zz"] = 1;
  two_top["certificate"] = 1;
  // The entry "a" is a string and has no members, so it gets the same error as an object without
  // "tag".
  const Case cases[] = {
      {"not an object", J("[]"), kCodeConfigInvalid, std::string(kMsgNotObject), ""},
      {"rule set without tag", config_with_route(R"({"rule_set":[{"tag":"a"},{"url":"u"}]})"),
       kCodeConfigInvalid, std::string(kMsgRuleSetWithoutTag), kHintRuleSetWithoutTag},
      {"rule set entry not an object", config_with_route(R"({"rule_set":["a"]})"),
       kCodeConfigInvalid, std::string(kMsgRuleSetWithoutTag), kHintRuleSetWithoutTag},
      {"route member before top-level member, first in byte order", both, kCodeConfigForbidden,
       std::string(kMsgForbiddenRouteMember) + "alpha", kHintForbidden},
      {"top-level members in byte order", two_top, kCodeConfigForbidden,
       std::string(kMsgForbiddenTopLevelMember) + "certificate", kHintForbidden},
  };
  // Code, message and hint are compared in full, and `reason` must stay empty in every refusal.
  for (const Case& c : cases) {
    auto result = sanitize_for_helper(c.config);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().hint, c.hint) << c.name;
    EXPECT_EQ(result.error().reason, "") << c.name;
  }
}

// The sniff and hijack rules are added only to an existing route; the test makes sure none is
// created for them. The second input loses both its members and must still succeed as {}.
TEST(SanitizeForHelper, WithoutRouteNothingIsAddedAndEmptyStaysEmpty) {
  auto result =
      sanitize_for_helper(J(R"({"outbounds":[{"tag":"a","type":"vless"}],"experimental":{}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"outbounds":[{"tag":"a","type":"vless"}]})");
  auto empty = sanitize_for_helper(J(R"({"experimental":{},"http_clients":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "{}");
}

}  // namespace
}  // namespace zorv_cli_lib::assemble
