/*
 * Checks scope injection on small literal configurations, through the base::json overloads. The
 * cases build on one set of three outbounds, optionally with a route, run the injection and
 * compare the returned plan and the resulting JSON with parsed literals. Comparing parsed values
 * makes the key order in the literals irrelevant, while the order of rules and outbounds counts.
 */
#include "app/profiles/scope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/profiles/config_read.h"

namespace zorv_cli_lib::assemble {
namespace {

using models::TrafficScope;

base::json J(std::string_view text) { return base::parse_json(text).value(); }

// The tests below rely on there being exactly three outbounds here: an appended one sits at index
// 3 and brings the size to 4.
const char* kBase = R"({"outbounds":[{"tag":"direct","type":"direct"},
    {"tag":"proxy","type":"selector","outbounds":["a"]},{"tag":"a","type":"vless"}]})";

// Takes any JSON for the route, so a case can also pass a value of the wrong kind, such as "[]".
base::json with_route(std::string_view route) {
  base::json config = J(kBase);
  config["route"] = J(route);
  return config;
}

TEST(InjectScope, UnswitchableConfigurationsStayUnchanged) {
  // The last two cases have both outbounds but nothing to switch: "final" leads away from the
  // direct outbound, and there is either only an "ip_cidr" rule or no rule at all.
  const base::json cases[] = {
      J(R"({"outbounds":[{"tag":"a","type":"vless"}]})"),                              // no direct
      J(R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"b","type":"block"}]})"),  // no proxy
      with_route(R"({"final":"proxy","rules":[{"ip_cidr":["10.0.0.0/8"],"outbound":"direct"}]})"),
      with_route(R"({"final":"a"})"),
  };
  for (const base::json& original : cases) {
    base::json config = original;
    EXPECT_EQ(inject_scope(config, TrafficScope::kGlobal), ScopePlan{}) << original;
    // Comparing the whole value also catches a partial edit, such as a selector appended before
    // the refusal.
    EXPECT_EQ(config, original);
    EXPECT_FALSE(scope_support(original)) << original;
  }
}

TEST(InjectScope, AddsTheSelectorAndRedirectsDirectTraffic) {
  struct Case {
    const char* name;
    base::json config;
    TrafficScope scope;
    const char* route;  // expected route afterwards
  };
  // With no route, the absent "final" counts as direct, so a route holding just the catch-all
  // appears. In the rewritable-rules case, three of seven rules change: "Direct" differs from the
  // tag in case, the empty rule set and the IP rule do not qualify, and "reject" is not a routing
  // action. The last two cases still expect the full plan, since the selector is added even when
  // the route cannot be edited.
  const Case cases[] = {
      {"no route", J(kBase), TrafficScope::kSmart, R"({"rules":[{"outbound":"zorv-cli-local"}]})"},
      {"final direct keeps the final and appends the catch-all last",
       with_route(R"({"final":"direct","rules":[{"domain":["x"],"outbound":"direct"},
                      {"outbound":"a","domain":["y"]}]})"),
       TrafficScope::kGlobal,
       R"({"final":"direct","rules":[{"domain":["x"],"outbound":"zorv-cli-local"},
           {"domain":["y"],"outbound":"a"},{"outbound":"zorv-cli-local"}]})"},
      {"final names the proxy: no catch-all",
       with_route(R"({"final":"proxy","rules":[{"domain_suffix":[".cn"],"outbound":"direct"}]})"),
       TrafficScope::kSmart,
       R"({"final":"proxy","rules":[{"domain_suffix":[".cn"],"outbound":"zorv-cli-local"}]})"},
      {"which direct rules are rewritable", with_route(R"({"final":"proxy","rules":[
           {"rule_set":"geo","outbound":"direct"},
           {"rule_set":[],"outbound":"direct"},
           {"ip_cidr":["1.0.0.0/8"],"outbound":"direct"},
           {"domain_keyword":"k","action":"reject","outbound":"direct"},
           {"domain_keyword":"k","action":"route","outbound":"direct"},
           {"domain_keyword":"k","action":7,"outbound":"direct"},
           {"domain":null,"outbound":"Direct"}]})"),
       TrafficScope::kSmart,
       R"({"final":"proxy","rules":[
           {"rule_set":"geo","outbound":"zorv-cli-local"},
           {"rule_set":[],"outbound":"direct"},
           {"ip_cidr":["1.0.0.0/8"],"outbound":"direct"},
           {"domain_keyword":"k","action":"reject","outbound":"direct"},
           {"domain_keyword":"k","action":"route","outbound":"zorv-cli-local"},
           {"domain_keyword":"k","action":7,"outbound":"zorv-cli-local"},
           {"domain":null,"outbound":"Direct"}]})"},
      {"rules not an array: nothing in the route changes", with_route(R"({"rules":{}})"),
       TrafficScope::kSmart, R"({"rules":{}})"},
      {"route not an object", with_route("[]"), TrafficScope::kSmart, "[]"},
  };
  for (const Case& c : cases) {
    base::json config = c.config;
    ScopePlan plan = inject_scope(config, c.scope);
    EXPECT_EQ(plan, (ScopePlan{"zorv-cli-local", "direct", "proxy"})) << c.name;
    EXPECT_EQ(config["route"], J(c.route)) << c.name;
    const std::string member = c.scope == TrafficScope::kGlobal ? "proxy" : "direct";
    // The new selector has to be the last outbound, and its default is the only field that depends
    // on the scope.
    EXPECT_EQ(config["outbounds"].back(), base::json({{"default", member},
                                                      {"outbounds", {"direct", "proxy"}},
                                                      {"tag", "zorv-cli-local"},
                                                      {"type", "selector"}}))
        << c.name;
    // Three outbounds from kBase plus one: nothing was added twice and nothing was replaced.
    EXPECT_EQ(config["outbounds"].size(), 4u) << c.name;
  }
}

TEST(InjectScope, ReusesOnlyAMatchingScopeSelector) {
  // Members in either order, other members allowed: reused with its default rewritten.
  for (const char* tag : {"zorv-cli-local", "route-local"}) {
    // Starts afresh for each tag, so that the first round's selector cannot be found in the
    // second.
    base::json config = J(kBase);
    config["outbounds"].push_back({{"tag", tag},
                                   {"type", "selector"},
                                   {"outbounds", {"a", "proxy", "direct"}},
                                   {"default", "a"},
                                   {"extra", 1}});
    // The default goes from "a" to "proxy", while "extra" and the member order must survive.
    ScopePlan plan = inject_scope(config, TrafficScope::kGlobal);
    EXPECT_EQ(plan.scope_tag, tag);
    // Stops the test before index 3 is read from an array of another length.
    ASSERT_EQ(config["outbounds"].size(), 4u) << tag;
    EXPECT_EQ(config["outbounds"][3]["default"], "proxy");
    EXPECT_EQ(config["outbounds"][3]["extra"], 1);
    EXPECT_EQ(config["outbounds"][3]["outbounds"], J(R"(["a","proxy","direct"])"));
  }
  // A selector holding only the direct tag is not reused: the new one is numbered.
  base::json config = J(kBase);
  // The tag is recognised but "proxy" is missing from the members, so the selector is passed over
  // and its tag still counts as taken.
  config["outbounds"].push_back(
      {{"tag", "zorv-cli-local"}, {"type", "selector"}, {"outbounds", {"direct"}}});
  EXPECT_EQ(inject_scope(config, TrafficScope::kSmart).scope_tag, "zorv-cli-local-2");
  // Three from kBase, the unusable selector and the new one.
  EXPECT_EQ(config["outbounds"].size(), 5u);
  // A numbered selector from an earlier assembly is not recognised.
  base::json numbered = J(kBase);
  numbered["outbounds"].push_back(
      {{"tag", "zorv-cli-local-2"}, {"type", "selector"}, {"outbounds", {"direct", "proxy"}}});
  EXPECT_EQ(existing_scope_selector(numbered["outbounds"], "direct", "proxy"), std::nullopt);
  // The plain tag is still free here, because "zorv-cli-local-2" is a different tag, so the new
  // selector gets no number.
  EXPECT_EQ(inject_scope(numbered, TrafficScope::kSmart).scope_tag, "zorv-cli-local");
}

TEST(UniqueScopeTag, CountsUpThenFallsBackToARandomNumber) {
  base::json outbounds = base::json::array();
  EXPECT_EQ(unique_scope_tag(outbounds), "zorv-cli-local");
  outbounds.push_back({{"tag", "zorv-cli-local"}});
  outbounds.push_back({{"tag", "zorv-cli-local-2"}});
  outbounds.push_back({{"tag", "zorv-cli-local-4"}});
  // The gap at 3 is filled although 4 is taken.
  EXPECT_EQ(unique_scope_tag(outbounds), "zorv-cli-local-3");
  // Adds "-4" a second time, which changes nothing, as taken tags are gathered in a set.
  // Afterwards the plain tag and the numbers 2 to 99 are all in use, which forces the random
  // branch.
  for (int n = 3; n <= 99; ++n) outbounds.push_back({{"tag", fmt::format("zorv-cli-local-{}", n)}});
  std::string fallback = unique_scope_tag(outbounds);
  // Asserted first, since the substr() and stoi() below could throw on a tag of another form.
  ASSERT_TRUE(fallback.starts_with("zorv-cli-local-")) << fallback;
  int number = std::stoi(fallback.substr(std::string("zorv-cli-local-").size()));
  // Both ends of the draw are possible, and a number below 100 is accepted too, because the draw
  // is not compared with the taken tags.
  EXPECT_GE(number, 0);
  EXPECT_LE(number, 65535);
}

TEST(ScopePlan, MatchesTheAssemblyWhateverTheScopeAndLeavesTheInput) {
  // A direct "final" makes the scope switchable without any rule, so this short route is enough
  // for a full plan.
  const base::json config = with_route(R"({"final":"direct"})");
  for (TrafficScope scope : {TrafficScope::kSmart, TrafficScope::kGlobal}) {
    EXPECT_EQ(scope_plan(config, scope), (ScopePlan{"zorv-cli-local", "direct", "proxy"}));
  }
  EXPECT_EQ(config, with_route(R"({"final":"direct"})"));
}

}  // namespace
}  // namespace zorv_cli_lib::assemble
