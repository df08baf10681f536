/*
 * Feeds JSON text to `prepare_config` and checks what comes back. `clean` builds a configuration
 * that passes, and `with` alters a fresh copy, so a row made that way differs from an accepted
 * request just in the point under test. The refusal table compares wire codes and user texts; the
 * two tests after it cover accepted input, namely what gets rewritten and which extremes still
 * pass. A change to `clean` therefore affects all three tests.
 */
#include "helper/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv_tun::protocol {
namespace {

using base::json;

// A gate-clean tunnel configuration with one rule set.
json clean() {
  // Several values here are meant to be replaced, not refused: `log.output`, the rule set's
  // `remote`, `source` and `/etc/shadow`, and the controller's address and secret. The rewrite
  // test depends on them differing from the expected output, so keep them different when editing.
  return json::parse(R"({
    "log": {"level": "info", "output": "/var/log/x.log"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.20.0.1/30"], "auto_route": true}],
    "outbounds": [{"type": "vless", "tag": "node", "server": "203.0.113.1", "server_port": 443,
                   "tls": {"enabled": true, "server_name": "a.example"}},
                  {"type": "direct", "tag": "direct"}],
    "dns": {"servers": [{"type": "h3", "tag": "remote", "server": "1.1.1.1"}],
            "rules": [{"rule_set": "geosite-cn", "server": "remote"}]},
    "route": {"rule_set": [{"tag": "geosite-cn", "type": "remote", "format": "source",
                            "path": "/etc/shadow"}],
              "rules": [{"rule_set": "geosite-cn", "outbound": "direct"}], "final": "node"},
    "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090", "secret": "old"}}
  })");
}

// The key has to equal the tag in `clean`, or rows would stop at `rule_set_missing`. The rewrite
// test expects this path unchanged in the output.
const RuleIndex kRules = {
    {"geosite-cn", "/Library/Application Support/zorv-cli/rules/current/geosite-cn.srs"}};

// Rows are filled by position. The defaults let a row stop after `message`, but one that replaces
// `rules` must also spell out `port`, as "rules not staged" does with 9090 before its empty index.
struct Case {
  std::string name;
  std::string text;
  std::string code;
  // Compared in full, except for the "empty text" row, whose value here is not read.
  std::string message;
  std::uint16_t port = 9090;
  RuleIndex rules = kRules;
};

// Each call starts from a new `clean()`, so no change leaks into another row. The result is dumped
// because the gate takes text, not a parsed value.
std::string with(const std::function<void(json&)>& change) {
  json config = clean();
  change(config);
  return config.dump();
}

TEST(PrepareConfig, RefusalsTable) {
  // Expected after refused keys ending in `_file` or `_path` and after `certificate`. A plain
  // `file` under `log` is refused without it, so the underscore matters.
  const std::string note = "（这类字段会把 root 的文件读写指到别处）";
  std::string padded = clean().dump();
  // Trailing spaces are legal JSON whitespace, so size is the sole defect. For a dump of 900 bytes
  // this appends 524289 - 900 = 523389 spaces, one byte too many in total.
  padded.append(kMaxConfigBytes + 1 - padded.size(), ' ');
  const std::vector<Case> cases = {
      {"one byte over the limit", padded, "config_too_large", "配置 524289 字节，超过上限 524288"},
      {"empty text", "", "config_invalid", ""},
      {"array", "[]", "config_invalid", "配置必须是一个 JSON 对象"},
      {"top-level certificate", with([](json& c) {
         // Two unknown keys in one object pin down which is reported: `certificate` sorts before
         // `zzz`, so the message must name it.
         c["certificate"] = 1;
         c["zzz"] = 2;
       }),
       "config_forbidden", "顶层 不允许字段 certificate" + note},
      {"top-level plain key", with([](json& c) { c["ntp"] = 1; }), "config_forbidden",
       "顶层 不允许字段 ntp"},
      {"inbound _file", with([](json& c) { c["inbounds"][0]["cache_file"] = "x"; }),
       "config_forbidden", "inbounds 不允许字段 cache_file" + note},
      {"inbound _path", with([](json& c) { c["inbounds"][0]["ssl_path"] = "x"; }),
       "config_forbidden", "inbounds 不允许字段 ssl_path" + note},
      {"inbound not object", with([](json& c) { c["inbounds"][0] = 1; }), "config_invalid",
       "inbounds 的每一项都必须是对象"},
      {"log key", with([](json& c) { c["log"]["file"] = 1; }), "config_forbidden",
       "log 不允许字段 file"},
      {"outbound without type", with([](json& c) { c["outbounds"][1].erase("type"); }),
       "config_forbidden", "outbounds 不支持的类型："},
      {"outbound type", with([](json& c) { c["outbounds"][1]["type"] = "socks"; }),
       "config_forbidden", "outbounds 不支持的类型：socks"},
      {"outbound key", with([](json& c) { c["outbounds"][0]["detour"] = "x"; }), "config_forbidden",
       "outbounds 不允许字段 detour"},
      {"tls certificate_path",
       with([](json& c) { c["outbounds"][0]["tls"]["certificate_path"] = "/x"; }),
       "config_forbidden", "outbounds.tls 不允许字段 certificate_path" + note},
      {"multiplex key", with([](json& c) {
         // The double braces build an object, {"padding": true}, not an array. `clean` has no
         // `multiplex`, so the assignment adds it.
         c["outbounds"][0]["multiplex"] = {{"padding", true}};
       }),
       "config_forbidden", "outbounds.multiplex 不允许字段 padding"},
      {"outbound not object", with([](json& c) { c["outbounds"][0] = "x"; }), "config_invalid",
       "outbounds 的每一项都必须是对象"},
      {"dns key", with([](json& c) { c["dns"]["hosts"] = 1; }), "config_forbidden",
       "dns 不允许字段 hosts"},
      {"dns server type", with([](json& c) { c["dns"]["servers"][0]["type"] = "dhcp"; }),
       "config_forbidden", "dns.servers 不支持的类型：dhcp"},
      {"dns server not object", with([](json& c) { c["dns"]["servers"][0] = 1; }), "config_invalid",
       "dns.servers 的每一项都必须是对象"},
      {"dns rule key", with([](json& c) { c["dns"]["rules"][0]["ip_cidr"] = 1; }),
       "config_forbidden", "dns.rules 不允许字段 ip_cidr"},
      {"dns rule not object", with([](json& c) { c["dns"]["rules"][0] = 1; }), "config_invalid",
       "dns.rules 的每一项都必须是对象"},
      {"route key", with([](json& c) { c["route"]["geoip"] = 1; }), "config_forbidden",
       "route 不允许字段 geoip"},
      {"rule set download", with([](json& c) { c["route"]["rule_set"][0]["url"] = "https://x"; }),
       "config_forbidden", "route.rule_set 不允许字段 url"},
      {"rule set detour", with([](json& c) { c["route"]["rule_set"][0]["download_detour"] = "x"; }),
       "config_forbidden", "route.rule_set 不允许字段 download_detour"},
      {"route rule key", with([](json& c) { c["route"]["rules"][0]["process_path"] = "x"; }),
       "config_forbidden", "route.rules 不允许字段 process_path" + note},
      {"route rule not object", with([](json& c) { c["route"]["rules"][0] = 1; }), "config_invalid",
       "route.rules 的每一项都必须是对象"},
      {"rule set not object", with([](json& c) { c["route"]["rule_set"][0] = 1; }),
       "config_invalid", "route.rule_set 的每一项都必须是对象"},
      {"experimental key", with([](json& c) { c["experimental"]["cache_file"] = {}; }),
       "config_forbidden", "experimental 不允许字段 cache_file" + note},
      // Sections of another shape are refused rather than passed on unexamined.
      {"log text", with([](json& c) { c["log"] = "x"; }), "config_invalid", "log 必须是对象"},
      {"outbounds object", with([](json& c) {
         c["outbounds"] = {{"type", "x"}};
       }),
       "config_invalid", "outbounds 必须是数组"},
      {"inbounds object", with([](json& c) {
         // An object carrying a type that would itself be refused. The expected text is the one
         // about the array, which fixes the order: shape is checked before the inbound type.
         c["inbounds"] = {{"type", "mixed"}};
       }),
       "config_invalid", "inbounds 必须是数组"},
      {"dns array", with([](json& c) { c["dns"] = json::array(); }), "config_invalid",
       "dns 必须是对象"},
      {"dns servers object", with([](json& c) { c["dns"]["servers"] = json::object(); }),
       "config_invalid", "dns.servers 必须是数组"},
      {"dns rules text", with([](json& c) { c["dns"]["rules"] = "x"; }), "config_invalid",
       "dns.rules 必须是数组"},
      {"route text", with([](json& c) { c["route"] = "x"; }), "config_invalid", "route 必须是对象"},
      {"rule_set object", with([](json& c) { c["route"]["rule_set"] = json::object(); }),
       "config_invalid", "route.rule_set 必须是数组"},
      {"route rules object", with([](json& c) { c["route"]["rules"] = json::object(); }),
       "config_invalid", "route.rules 必须是数组"},
      {"experimental text", with([](json& c) { c["experimental"] = "x"; }), "config_invalid",
       "experimental 必须是对象"},
      {"rule set without tag", with([](json& c) { c["route"]["rule_set"][0].erase("tag"); }),
       "config_invalid", "rule_set 缺少 tag"},
      {"tag slash", with([](json& c) { c["route"]["rule_set"][0]["tag"] = "a/b"; }),
       "config_forbidden", "rule_set tag 含路径成分：a/b"},
      {"tag backslash", with([](json& c) { c["route"]["rule_set"][0]["tag"] = "a\\b"; }),
       "config_forbidden", "rule_set tag 含路径成分：a\\b"},
      {"tag dots", with([](json& c) { c["route"]["rule_set"][0]["tag"] = "a..b"; }),
       "config_forbidden", "rule_set tag 含路径成分：a..b"},
      {"rules not staged",
       clean().dump(),
       "rule_set_missing",
       "缺少规则数据：geosite-cn",
       9090,
       {}},
      {"port 0", clean().dump(), "bad_request", "clash 端口不能为 0", 0},
      {"no inbounds", with([](json& c) { c.erase("inbounds"); }), "config_invalid",
       "配置缺少 inbounds"},
      {"empty inbounds", with([](json& c) { c["inbounds"] = json::array(); }), "config_invalid",
       "配置没有入站"},
      {"mixed inbound", with([](json& c) { c["inbounds"][0]["type"] = "mixed"; }),
       "config_forbidden", "接管模式下只接受 tun 入站，收到 mixed"},
  };
  for (const Case& c : cases) {
    auto result = prepare_config(c.text, c.rules, c.port, "0123456789abcdef0123456789abcdef");
    // Fatal, because `error()` is read next and an accepted configuration has none. The
    // comparisons below are not fatal, so one run reports mismatches in several rows.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    // The rest of this message comes from the JSON parser, so just the fixed beginning is
    // compared.
    if (c.name == "empty text") {
      EXPECT_TRUE(result.error().message.starts_with("配置不是合法 JSON：")) << c.name;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST(PrepareConfig, RewritesRuleSetsControllerAndLog) {
  // Port 40123 differs from the 9090 inside `clean`, so a controller address left as the client
  // sent it would fail the comparison below.
  auto result = prepare_config(clean().dump(), kRules, 40123, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(result) << result.error().message;
  const json& out = *result;
  // Comparing the whole object shows that `output` is dropped while `level` survives.
  EXPECT_EQ(out["log"], json({{"level", "info"}}));
  // Whole-object equality again: `remote` became `local`, `source` became `binary`, and the
  // client's path gave way to the one from `kRules`.
  EXPECT_EQ(out["route"]["rule_set"][0],
            json({{"tag", "geosite-cn"},
                  {"type", "local"},
                  {"format", "binary"},
                  {"path", "/Library/Application Support/zorv-cli/rules/current/geosite-cn.srs"}}));
  EXPECT_EQ(out["experimental"], json({{"clash_api",
                                        {{"external_controller", "127.0.0.1:40123"},
                                         {"secret", "0123456789abcdef0123456789abcdef"}}}}));
}

TEST(PrepareConfig, EdgesThatPass) {
  // Exactly the limit passes the size check; no experimental gets exactly the controller.
  json config = clean();
  // With `route.rule_set` gone, the empty index passed below is enough. The DNS and route rules
  // still name `geosite-cn`, so this also shows that such a reference alone does not cause a
  // refusal.
  config.erase("experimental");
  config["route"].erase("rule_set");
  // An empty server list is accepted, unlike an empty `inbounds`, which the table expects to be
  // refused.
  config["dns"]["servers"] = json::array();
  std::string text = config.dump();
  // Pads to exactly 524288 bytes, so the limit itself is inclusive.
  text.append(kMaxConfigBytes - text.size(), ' ');
  auto result = prepare_config(text, {}, 1, "s");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["experimental"],
            json({{"clash_api", {{"external_controller", "127.0.0.1:1"}, {"secret", "s"}}}}));
}

}  // namespace
}  // namespace zorv_tun::protocol
