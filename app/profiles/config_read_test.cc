/*
 * These tests hold the configuration readers to exact answers: literal JSON goes in, and tags,
 * messages and hints are compared whole. Apart from the parse and robustness tests, which call
 * parse themselves, the cases pass their text through J and hand the tree to one reader. Tables
 * carry most of the cases, with the row's name or its JSON printed when it fails. The last test
 * checks no values: it drives reading, scope planning, assembly and sanitizing in one chain over
 * damaged input and asks just that nothing throws.
 */
#include "app/profiles/config_read.h"

#include <gtest/gtest.h>

#include "app/profiles/assemble.h"
#include "app/profiles/sanitize.h"

namespace zorv_cli_lib::assemble {
namespace {

// Goes to base::parse_json directly and not through parse, so the root need not be an object and
// no error text is attached. The value is taken unchecked: a literal given here must be valid
// JSON.
base::json J(std::string_view text) { return base::parse_json(text).value(); }

// Flattens a result to one string, so a table needs a single column for both endings. Success
// becomes "ok", which equals none of the configuration's messages.
std::string message_of(const AppResult<void>& result) {
  return result ? std::string("ok") : result.error().message;
}

// Covers the two ways parse refuses a text: it is not JSON, or it is JSON whose root is not an
// object. The two have different messages but share code and hint.
TEST(Parse, ReadsOneObjectAndRefusesEverythingElse) {
  // Both the outer "b" and the nested "x" are repeated. The outer value goes 1 then 3 and the
  // inner 1 then 2, so 3 and 2 must survive, and the dump lists "a" before "b" although the text
  // starts with "b".
  auto ok = parse(R"( {"b": 1, "a": {"x": 1, "x": 2}, "b": 3} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"a":{"x":2},"b":3})") << "key order, last repeated key wins";

  // None of these is strict JSON: nothing at all, blanks, two values, a trailing comma, a comment,
  // single quotes and an object left open.
  for (const char* text : {"", "   ", "{} {}", "{\"a\":1,}", "// c\n{}", "{'a':1}", "{\"a\""}) {
    auto bad = parse(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().code, kCodeConfigInvalid);
    EXPECT_TRUE(bad.error().message.starts_with(kMsgNotJson)) << text;
    // A message longer than the prefix proves that a description follows it, without tying the
    // test to its wording.
    EXPECT_GT(bad.error().message.size(), kMsgNotJson.size()) << "the reader's own description";
    EXPECT_EQ(bad.error().hint, kHintReimport);
    EXPECT_EQ(bad.error().reason, "");
  }
  // These are valid JSON, so the refusal comes from the root's type. The message is compared whole
  // because no description is added to it.
  for (const char* text : {"[]", "null", "\"x\"", "1", "true"}) {
    auto bad = parse(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message, kMsgNotObject) << text;
    EXPECT_EQ(bad.error().hint, kHintReimport);
  }
  // Nesting that would overflow the stack when the value is copied or written is refused;
  // brackets inside strings do not count.
  const std::string deep = "{\"x\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // 300000 arrays inside the object must come back as an ordinary error, reported as a text that
  // is not JSON.
  auto too_deep = parse(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().message.starts_with(kMsgNotJson)) << too_deep.error().message;
  // The accepted side of the depth limit: 500 arrays plus the object make 501 levels. The string
  // beside them holds 1000 opening brackets and an escaped quote, so a depth count that looked
  // inside strings, or took the escaped quote for the end, would go wrong here.
  const std::string nested = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse("{\"x\":" + nested + ",\"s\":\"" + std::string(1000, '[') + "\\\"\"}"));

  // Nothing may follow the value, not even after a NUL byte; an integer the parser would
  // round to a float is refused rather than changed.
  const struct {
    // A std::string and not a C string, because the first row has a NUL inside. Its explicit
    // length of 24 is 16 bytes of object, the NUL and the 7 bytes of "garbage"; without the length
    // the text would end at the NUL and parse cleanly.
    std::string text;
    // What must follow kMsgNotJson. Lines and columns count from 1: the NUL comes after 16
    // characters, hence column 17, and the long integer starts at the seventh character of the
    // second line.
    std::string message;
  } misread[] = {
      {std::string("{\"outbounds\":[]}\0garbage", 24), "NUL byte at line 1, column 17"},
      {"{\"outbounds\":[],\n \"x\": 123456789012345678901}",
       "integer 123456789012345678901 outside the 64-bit range at line 2, column 7"},
  };
  for (const auto& c : misread) {
    auto bad = parse(c.text);
    ASSERT_FALSE(bad) << c.message;
    EXPECT_EQ(bad.error().message, std::string(kMsgNotJson) + c.message);
  }

  // The reader's description names where it stopped.
  auto where = parse("{\n  \"a\": tru }");
  // "tru" is no JSON literal, and it stands on the second line of the text.
  ASSERT_FALSE(where);
  EXPECT_NE(where.error().message.find("line 2"), std::string::npos) << where.error().message;
}

// The order is outbounds, route.final, route.rules, DNS detours, then the absence of nodes. Rows
// with several broken references pin it: in "final before rules" the tags f, r and d are all
// unknown and only f is reported.
TEST(ValidateStructure, ChecksInTheGivenOrderWithExactTexts) {
  // One configuration and its expected ending. The hint is compared only for a refused
  // configuration, so rows that pass leave it empty.
  struct Case {
    const char* name;
    const char* config;
    std::string message;
    std::string_view hint;
  };
  const std::string ok = "ok";
  // Rows that are easy to break: known tags come from "outbounds" alone, so "srv" stays unknown
  // although a DNS server and an inbound carry it. A "dns" key whose value is null still counts as
  // present when there are no nodes. An outbound without a type gives its tag to the check even
  // though it is no node.
  const Case cases[] = {
      {"missing outbounds", R"({"route":{"final":"x"}})", std::string(kMsgNoOutbounds),
       kHintReimport},
      {"outbounds object", R"({"outbounds":{"tag":"a","type":"vless"}})",
       std::string(kMsgNoOutbounds), kHintReimport},
      {"final before rules",
       R"({"outbounds":[{"tag":"a","type":"vless"}],
           "route":{"final":"f","rules":[{"outbound":"r"}]},"dns":{"servers":[{"detour":"d"}]}})",
       std::string(kMsgFinalUnknown) + "f", kHintInconsistent},
      {"first bad rule only",
       R"({"outbounds":[{"tag":"a","type":"vless"}],
           "route":{"rules":[{"action":"sniff"},{"outbound":"a"},{"outbound":"r1"},{"outbound":"r2"}]},
           "dns":{"servers":[{"detour":"d"}]}})",
       std::string(kMsgRuleUnknown) + "r1", kHintInconsistent},
      {"detour after rules",
       R"({"outbounds":[{"tag":"a","type":"vless"}],
           "dns":{"servers":[{"detour":"a"},{"detour":"d1"},{"detour":"d2"}]}})",
       std::string(kMsgDetourUnknown) + "d1", kHintInconsistent},
      {"no nodes but dns",
       R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"b","type":"block"},{"tag":"n","type":"dns"}],
           "dns":null})",
       std::string(kMsgNoNodesButDns), kHintNoNodesButDns},
      {"no nodes without dns passes",
       R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"b","type":"block"},{"tag":"n","type":"dns"}]})",
       ok, ""},
      {"final naming a block outbound passes",
       R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"b","type":"block"}],"route":{"final":"b"}})",
       ok, ""},
      {"final naming only a dns server tag",
       R"({"outbounds":[{"tag":"a","type":"vless"}],"route":{"final":"srv"},
           "dns":{"servers":[{"tag":"srv"}]},"inbounds":[{"tag":"srv","type":"tun"}]})",
       std::string(kMsgFinalUnknown) + "srv", kHintInconsistent},
      {"untyped outbounds still give their tags",
       R"({"outbounds":[{"tag":"x"},{"tag":"a","type":"vless"}],"route":{"final":"x"}})", ok, ""},
      {"comparison is case-sensitive",
       R"({"outbounds":[{"tag":"Proxy","type":"vless"}],"route":{"final":"proxy"}})",
       std::string(kMsgFinalUnknown) + "proxy", kHintInconsistent},
      {"non-text references and other shapes are skipped",
       R"({"outbounds":[{"tag":"a","type":"vless"}],"route":{"final":1,"rules":[{"outbound":2},3]},
           "dns":{"servers":[{"detour":null},"x"]}})",
       ok, ""},
      {"route and dns of other types",
       R"({"outbounds":[{"tag":"a","type":"vless"}],"route":[],"dns":"x"})", ok, ""},
  };
  for (const Case& c : cases) {
    // The tree is a temporary that ends with this statement, so the result must own its message
    // instead of pointing into the configuration.
    auto result = validate_structure(J(c.config));
    EXPECT_EQ(message_of(result), c.message) << c.name;
    // A result has an error to inspect only when it failed. The code is the same for all refusals;
    // the hint tells a damaged import from an inconsistent one.
    if (!result) {
      EXPECT_EQ(result.error().code, kCodeConfigInvalid) << c.name;
      EXPECT_EQ(result.error().hint, c.hint) << c.name;
      EXPECT_EQ(result.error().reason, "") << c.name;
    }
  }
}

// A node needs a text tag and a text type outside the five listed ones. Entries that lack either
// are skipped without ending the walk.
TEST(NodesOf, TakesTaggedTypedOutboundsExceptTheFiveKinds) {
  auto config = J(R"({"outbounds":[
      {"tag":"d","type":"direct"},{"tag":"b","type":"block"},{"tag":"n","type":"dns"},
      {"tag":"u","type":"urltest"},{"tag":"s","type":"selector"},
      {"tag":"S","type":"Selector"},{"tag":"v","type":"vless"},{"type":"vmess"},{"tag":"x"},
      {"tag":1,"type":"vless"},"str",{"tag":"v","type":"trojan"}]})");
  // "Selector" with a capital is not the excluded "selector", so S counts as a node. The tag v
  // appears twice with different types and both stay, in input order; the untagged, untyped,
  // number-tagged and plain string entries drop out.
  std::vector<models::NodeBrief> expected = {{"S", "Selector"}, {"v", "vless"}, {"v", "trojan"}};
  EXPECT_EQ(nodes_of(config), expected);
  // An "outbounds" that is an object reads as having no nodes, just like a missing one.
  EXPECT_TRUE(nodes_of(J(R"({"outbounds":{}})")).empty());
  EXPECT_TRUE(nodes_of(J("{}")).empty());
}

// route.final wins only when it names a selector; otherwise the first selector decides alone.
TEST(SelectorOf, PrefersTheFinalSelectorElseTheFirstSelector) {
  struct Case {
    const char* config;
    std::optional<std::string> expected;
  };
  // The second row names a urltest group as final and so falls back to s1. In the third the first
  // selector has no tag: the answer is none, and the search does not move on to s2.
  const Case cases[] = {
      {R"({"outbounds":[{"tag":"s1","type":"selector"},{"tag":"s2","type":"selector"}],
           "route":{"final":"s2"}})",
       "s2"},
      {R"({"outbounds":[{"tag":"s1","type":"selector"},{"tag":"u","type":"urltest"}],
           "route":{"final":"u"}})",
       "s1"},
      {R"({"outbounds":[{"type":"selector"},{"tag":"s2","type":"selector"}]})", std::nullopt},
      {R"({"outbounds":[{"tag":"S","type":"Selector"}]})", std::nullopt},
      {R"({"outbounds":{"tag":"s","type":"selector"}})", std::nullopt},
      {R"({"outbounds":[{"tag":"a","type":"vless"}]})", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connection::selector_of(J(c.config)), c.expected) << c.config;
}

TEST(RoleTags, DirectProxyAndDefaultNode) {
  // direct_tag: only the first direct outbound counts.
  EXPECT_EQ(direct_tag(J(R"({"outbounds":[{"type":"direct"},{"tag":"d2","type":"direct"}]})")),
            std::nullopt);
  // Outbounds of other types before the direct one are passed over.
  EXPECT_EQ(
      direct_tag(J(R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}]})")),
      "d");

  // Shared by the proxy_tag and default_node tables below; an empty expected value means that no
  // outbound fits.
  struct ProxyCase {
    const char* name;
    const char* config;
    std::optional<std::string> expected;
  };
  // With final naming the direct outbound, the answer falls to the first selector and then to the
  // first node, passing over the urltest group u and the untyped t to reach a. An untagged
  // selector still lets the node step run, but a first node whose tag is the number 1 ends the
  // search with nothing. An unknown final such as "zz" is passed over here; reporting it is left
  // to validate_structure.
  const ProxyCase proxy_cases[] = {
      {"final names an urltest group",
       R"({"outbounds":[{"tag":"s","type":"selector"},{"tag":"u","type":"urltest"}],"route":{"final":"u"}})",
       "u"},
      {"final direct, a selector",
       R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"a","type":"vless"},{"tag":"s","type":"selector"}],
           "route":{"final":"d"}})",
       "s"},
      {"final direct, no selector",
       R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"u","type":"urltest"},{"tag":"t"},
           {"tag":"a","type":"vless"}],"route":{"final":"d"}})",
       "a"},
      {"first selector untagged, then first node",
       R"({"outbounds":[{"type":"selector"},{"tag":"a","type":"vless"}]})", "a"},
      {"first node untagged gives nothing",
       R"({"outbounds":[{"tag":1,"type":"vless"},{"tag":"a","type":"vless"}]})", std::nullopt},
      {"final unknown", R"({"outbounds":[{"tag":"a","type":"vless"}],"route":{"final":"zz"}})",
       "a"},
      {"no outbounds", R"({"route":{"final":"a"}})", std::nullopt},
  };
  for (const ProxyCase& c : proxy_cases) EXPECT_EQ(proxy_tag(J(c.config)), c.expected) << c.name;

  // The steps in order: the selector's default when it is a node, its first member that is a node,
  // route.final when it is a node, then the first node. Row one returns B because the member list
  // d, B, A decides, not the outbounds, where A comes first. In the third row the second outbound
  // tagged "s" must not lend its default A to the selector, so final gives B.
  const ProxyCase default_cases[] = {
      {"selector default is direct: first node member",
       R"({"outbounds":[{"tag":"s","type":"selector","default":"d","outbounds":["d","B","A"]},
           {"tag":"d","type":"direct"},{"tag":"A","type":"vless"},{"tag":"B","type":"vless"}]})",
       "B"},
      {"selector default is a node",
       R"({"outbounds":[{"tag":"s","type":"selector","default":"A","outbounds":["B","A"]},
           {"tag":"A","type":"vless"},{"tag":"B","type":"vless"}]})",
       "A"},
      {"only the first outbound with the selector's tag",
       R"({"outbounds":[{"tag":"s","type":"selector","outbounds":["zz"]},
           {"tag":"s","type":"vless","default":"A"},{"tag":"A","type":"vless"},
           {"tag":"B","type":"vless"}],"route":{"final":"B"}})",
       "B"},
      {"no selector, final names a node",
       R"({"outbounds":[{"tag":"B","type":"vless"},{"tag":"A","type":"vless"}],"route":{"final":"A"}})",
       "A"},
      {"otherwise the first node",
       R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"B","type":"vless"},{"tag":"A","type":"vless"}],
           "route":{"final":"d"}})",
       "B"},
      {"no node",
       R"({"outbounds":[{"tag":"s","type":"selector","default":"d"},{"tag":"d","type":"direct"}]})",
       std::nullopt},
  };
  for (const ProxyCase& c : default_cases)
    EXPECT_EQ(default_node(J(c.config)), c.expected) << c.name;
}

// Truncated and type-confused inputs: every reading and rewriting step answers with a value
// or an error and never throws.
TEST(ConfigRobustness, NoInputMakesAnyStepThrow) {
  // A configuration with all the sections the steps read, used as the source of the truncated
  // texts. Its outer object closes with the very last character, so a shorter prefix is never
  // complete JSON.
  const std::string full = R"({"dns":{"servers":[{"detour":"direct"}]},"inbounds":[{"type":"tun"}],
      "outbounds":[{"tag":"p","type":"selector","outbounds":["a"],"default":"a"},
      {"tag":"a","type":"vless"},{"tag":"direct","type":"direct"},
      {"tag":"zorv-cli-local","type":"selector","outbounds":["direct","p"]}],
      "route":{"final":"p","rule_set":[{"tag":"r"}],"rules":[{"rule_set":"r","outbound":"direct"}]}})";
  std::vector<std::string> inputs;
  // Prefixes of 0, 7, 14 and so on bytes cut the text inside keys, values and brackets alike.
  for (std::size_t cut = 0; cut <= full.size(); cut += 7) inputs.push_back(full.substr(0, cut));
  // Mostly valid JSON with the wrong type in one place, so that it gets past parse and reaches the
  // later steps. The last two hold bytes inside a string that are not valid UTF-8.
  const char* confused[] = {
      R"({"outbounds":null})",
      R"({"outbounds":[null,1,"x",[],{}]})",
      R"({"outbounds":[{"tag":{},"type":[]}]})",
      R"({"outbounds":[{"tag":"a","type":"vless"}],"route":"x"})",
      R"({"outbounds":[{"tag":"a","type":"vless"}],"route":{"rules":{},"final":[]}})",
      R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}],"route":{"rules":7}})",
      R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}],"route":null})",
      R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}],
          "route":{"rules":[null,{"outbound":"d","domain":null,"action":5}],"rule_set":{}}})",
      R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}],
          "route":{"rule_set":[1]}})",
      R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"},
          {"tag":"zorv-cli-local","type":"selector","outbounds":"d"}],"inbounds":{"type":"tun"}})",
      R"({"outbounds":[{"tag":"a","type":"vless"}],"inbounds":[null,{"type":7},{"type":"tun","tag":null}],
          "experimental":7,"log":[]})",
      R"({"outbounds":[{"tag":"a","type":"vless"}],"dns":{"servers":{}}})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "\"\xff\"",
      "{\"a\":\"\xc3\"}",
  };
  for (const char* text : confused) inputs.emplace_back(text);

  for (const std::string& text : inputs) {
    // The macro splits its argument at commas outside parentheses, braces notwithstanding, so a
    // statement added to this block must keep its commas inside parentheses. A refused text moves
    // on to the next input. The result of validate_structure is dropped on purpose: the later
    // steps must also cope with a configuration it refuses.
    EXPECT_NO_THROW({
      auto config = parse(text);
      if (!config) continue;
      (void)validate_structure(*config);
      (void)nodes_of(*config);
      (void)direct_tag(*config);
      (void)proxy_tag(*config);
      (void)default_node(*config);
      (void)connection::selector_of(*config);
      (void)scope_support(*config);
      (void)scope_plan(*config, models::TrafficScope::kGlobal);
      for (auto mode : {models::ConnectMode::kTun, models::ConnectMode::kSystemProxy}) {
        // Assembly may refuse the configuration, and only an assembled one goes on to
        // sanitize_for_helper. The raw configuration is sanitized separately after the loop.
        auto assembled = assemble(*config, AssembleOptions{"s", 17890, 9090, mode, {}});
        if (assembled) (void)sanitize_for_helper(assembled->config);
      }
      (void)sanitize_for_helper(*config);
    }) << text;
  }
}

}  // namespace
}  // namespace zorv_cli_lib::assemble
