/*
 * Checks assemble on the JSON library's tree with small literal profiles: the refusals and their
 * order, the inbound of both modes, and repeatability. Expected results are mostly compared as
 * dumped text, where keys come out sorted, so an extra or missing member fails the test as surely
 * as a wrong value.
 */
#include "app/profiles/assemble.h"

#include <gtest/gtest.h>

namespace zorv_cli_lib::assemble {
namespace {

using models::ConnectMode;
using models::TrafficScope;

base::json J(std::string_view text) { return base::parse_json(text).value(); }

// The smallest profile that passes the checks: one node and one direct outbound. It has no
// inbounds, route or dns, so those members in a result come from assembly or from the test itself.
const char* kNodes =
    R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"direct","type":"direct"}]})";

// Passing std::nullopt gives the missing-port case; the default port lets assembly go through.
AssembleOptions proxy_options(std::optional<std::uint16_t> port = 17890) {
  return AssembleOptions{"sekrit", port, 19090, ConnectMode::kSystemProxy, TrafficScope::kSmart};
}
AssembleOptions tun_options() {
  return AssembleOptions{"", std::nullopt, 0, ConnectMode::kTun, TrafficScope::kSmart};
}

// Some rows break two rules at once, so the table fixes which error wins as well as which errors
// exist.
TEST(Assemble, FailsBeforeBuildingAnything) {
  struct Case {
    const char* name;
    const char* config;
    AssembleOptions options;
    std::string_view code;
    std::string_view message;
    std::string_view hint;
  };
  // None of these three types counts as a node, and with no dns present validation passes, so the
  // refusal comes from the empty node list.
  const char* only_infra =
      R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"b","type":"block"},{"tag":"n","type":"dns"}]})";
  // An empty dns object is enough to change the error, because validation asks whether the member
  // exists, not what it holds.
  const char* only_infra_dns =
      R"({"outbounds":[{"tag":"d","type":"direct"},{"tag":"b","type":"block"},{"tag":"n","type":"dns"}],"dns":{}})";
  const Case cases[] = {
      {"no nodes", only_infra, tun_options(), kCodeNoNodes, kMsgNoNodes, kHintNoNodes},
      {"no nodes but dns fails validation first", only_infra_dns, tun_options(), kCodeConfigInvalid,
       kMsgNoNodesButDns, kHintNoNodesButDns},
      {"validation before the mixed port", only_infra_dns, proxy_options(std::nullopt),
       kCodeConfigInvalid, kMsgNoNodesButDns, kHintNoNodesButDns},
      {"missing mixed port", kNodes, proxy_options(std::nullopt), kCodeInternal,
       kMsgMissingMixedPort, kHintRetry},
  };
  for (const Case& c : cases) {
    const base::json config = J(c.config);
    auto result = assemble(config, c.options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().hint, c.hint) << c.name;
    EXPECT_EQ(result.error().reason, "") << c.name;
    // Compared with a fresh parse of the same text, so a change made to the caller's tree would
    // show.
    EXPECT_EQ(config, J(c.config)) << c.name;
  }
}

TEST(Assemble, SystemProxyModeHasOneMixedInboundAndLeavesTheRouteAlone) {
  base::json config = J(kNodes);
  // Both inbounds must disappear, including the mixed one with port 1: this mode builds its
  // inbound from the options and reuses nothing from the profile.
  config["inbounds"] =
      J(R"([{"type":"tun","tag":"t"},{"type":"mixed","tag":"m","listen_port":1}])");
  // The value false matters here: TUN mode would turn it to true, so an unchanged route shows that
  // the mode check holds.
  config["route"] = J(R"({"final":"a","auto_detect_interface":false})");
  // The cache_file setting must be gone from the result, since experimental is replaced and not
  // merged.
  config["experimental"] = J(R"({"cache_file":{"enabled":true}})");
  auto result = assemble(config, proxy_options());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->config["inbounds"].dump(),
            R"([{"listen":"127.0.0.1","listen_port":17890,"tag":"mixed-in","type":"mixed"}])");
  EXPECT_EQ(result->config["experimental"].dump(),
            R"({"clash_api":{"external_controller":"127.0.0.1:19090","secret":"sekrit"}})");
  EXPECT_EQ(result->config["log"].dump(), R"({"level":"warn","timestamp":true})");
  EXPECT_EQ(result->config["route"], config["route"]) << "never adds or removes auto-detect";
  // The direct outbound is left out because its type is not a node type.
  EXPECT_EQ(result->nodes, (std::vector<models::NodeBrief>{{"a", "vless"}}));
  EXPECT_TRUE(result->plan.empty());
}

TEST(Assemble, TunModeStartsFromTheProfilesFirstTunInbound) {
  base::json config = J(kNodes);
  // The mixed inbound ahead of the TUN ones must be skipped, and "second" must not win over
  // "mine".
  config["inbounds"] = J(R"([{"type":"mixed","tag":"m"},
      {"type":"tun","tag":"mine","interface_name":"utun7","mtu":1400,"strict_route":true,
       "address":["10.0.0.1/30"]},
      {"type":"tun","tag":"second"}])");
  auto result = assemble(config, tun_options());
  ASSERT_TRUE(result);
  // The profile's tag and strict_route survive, its address and mtu 1400 are overwritten, and
  // interface_name is dropped.
  EXPECT_EQ(result->config["inbounds"].dump(),
            R"([{"address":["172.20.0.1/30"],"auto_route":true,"dns_address":["172.20.0.2"],)"
            R"("dns_mode":"hijack","mtu":9000,"stack":"gvisor","strict_route":true,"tag":"mine",)"
            R"("type":"tun"}])");

  // With no inbounds in the profile the bare inbound is used, which shows the fallback tag
  // "tun-in".
  auto bare = assemble(J(kNodes), tun_options());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->config["inbounds"].dump(),
            R"([{"address":["172.20.0.1/30"],"auto_route":true,"dns_address":["172.20.0.2"],)"
            R"("dns_mode":"hijack","mtu":9000,"stack":"gvisor","tag":"tun-in","type":"tun"}])");
  // Controller port 0 and the empty secret are written as given, with no default put in their
  // place.
  EXPECT_EQ(bare->config["experimental"].dump(),
            R"({"clash_api":{"external_controller":"127.0.0.1:0","secret":""}})");
  // The route is created for auto-detect before the scope step adds its catch-all.
  EXPECT_EQ(bare->config["route"].dump(),
            R"({"auto_detect_interface":true,"rules":[{"outbound":"zorv-cli-local"}]})");
}

TEST(Assemble, RepeatsExactlyAndNeverChangesItsInput) {
  const base::json config =
      J(R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}],
      "route":{"rules":[{"domain":["x"],"outbound":"d"}]},"inbounds":[{"type":"tun"}]})");
  // Both modes run on one shared input, so a change leaking from the first round would disturb the
  // second.
  for (const AssembleOptions& options : {proxy_options(), tun_options()}) {
    auto first = assemble(config, options);
    auto second = assemble(config, options);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->config, second->config);
    EXPECT_EQ(first->plan, second->plan);
    // Here "d" is the tag of the direct outbound and "a" that of the single node. The plan is the
    // same in both modes, so it does not depend on the inbound.
    EXPECT_EQ(first->plan, (ScopePlan{"zorv-cli-local", "d", "a"}));
  }
  EXPECT_EQ(config, J(R"({"outbounds":[{"tag":"a","type":"vless"},{"tag":"d","type":"direct"}],
      "route":{"rules":[{"domain":["x"],"outbound":"d"}]},"inbounds":[{"type":"tun"}]})"));
}

}  // namespace
}  // namespace zorv_cli_lib::assemble
