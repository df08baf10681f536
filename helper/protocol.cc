/*
 * Checks the configuration a client sends and rewrites the parts the helper must control before a
 * core gets it. `prepare_config` is the way in: size, parsing, the allowlist walk, then the
 * rewriting of log, rule sets and the control interface, and last the inbound check. The order
 * matters, because the rewriting relies on shapes the walk has already proved. Every failure ends
 * the work with a coded error, and the caller gets a finished document or none. The digest
 * functions at the end stand apart and read the installed identity.
 */
#include "helper/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/utf8.h"
#include "helper/trust.h"
#include "tun/identity.h"

namespace zorv_tun::protocol {
namespace {

using base::json;
using Keys = std::span<const std::string_view>;

// These lists are the whole policy: a field missing from its list makes the configuration fail, so
// a new field has to be added here before clients may send it.
constexpr std::string_view kTopLevel[] = {"log",       "dns",   "inbounds",
                                          "outbounds", "route", "experimental"};
// "output" is accepted here but never passed on; `prepare_config` erases it after the walk.
constexpr std::string_view kLog[] = {"level", "timestamp", "disabled", "output"};
constexpr std::string_view kInbound[] = {
    "type", "tag",   "address",      "auto_route", "route_exclude_address",
    "mtu",  "stack", "strict_route", "dns_mode",   "interface_name"};
constexpr std::string_view kOutbound[] = {"type",   "tag",       "server",  "server_port",
                                          "method", "password",  "uuid",    "flow",
                                          "tls",    "outbounds", "default", "multiplex"};
constexpr std::string_view kOutboundTls[] = {"enabled", "server_name", "insecure", "utls",
                                             "reality"};
constexpr std::string_view kOutboundMultiplex[] = {"enabled", "protocol", "max_connections"};
constexpr std::string_view kDns[] = {"servers", "rules", "final", "strategy", "independent_cache"};
constexpr std::string_view kDnsServer[] = {"type", "tag", "server", "detour"};
constexpr std::string_view kDnsRule[] = {"rule_set", "server",        "action",
                                         "domain",   "domain_suffix", "domain_keyword"};
constexpr std::string_view kRoute[] = {"rules", "rule_set", "final", "auto_detect_interface",
                                       "default_domain_resolver"};
// "path", "type" and "format" may be sent, but `rewrite_rule_sets` overwrites all three.
constexpr std::string_view kRuleSet[] = {"tag", "type", "format", "path"};
constexpr std::string_view kRouteRule[] = {
    "action",         "outbound",      "protocol",   "sniffer", "timeout",
    "rule_set",       "ip_is_private", "ip_version", "domain",  "domain_suffix",
    "domain_keyword", "ip_cidr",       "port"};
// Only the name is checked, not what lies under it, because `prepare_config` replaces the whole
// value.
constexpr std::string_view kExperimental[] = {"clash_api"};

constexpr std::string_view kOutboundTypes[] = {"vless", "direct", "selector", "hysteria2",
                                               "shadowsocks"};
constexpr std::string_view kDnsServerTypes[] = {"udp", "tcp", "tls", "quic", "https", "h3"};

constexpr std::string_view kRedirectNote = "（这类字段会把 root 的文件读写指到别处）";

bool contains(Keys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Two codes are kept apart: this one for a wrong shape or missing parts, `forbidden` for
// well-formed content that is not permitted.
ProtocolError invalid(std::string message) {
  return ProtocolError::make(kConfigInvalid, std::move(message));
}
ProtocolError forbidden(std::string message) {
  return ProtocolError::make(kConfigForbidden, std::move(message));
}

// A missing member and one that is not a string both give the empty text. No list of types
// contains it, so such an entry is refused as an unsupported type.
std::string text_or_empty(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A section that is present must have the shape the walk examines: a section of another
// shape would reach the root-run core unexamined.
Result<void> require_shape(const json& parent, std::string_view key, json::value_t shape,
                           std::string_view name) {
  auto it = parent.find(key);
  // Absent is fine, but an explicit null is not: "dns": null has the type null and fails the
  // comparison.
  if (it == parent.end() || it->type() == shape) return {};
  if (shape == json::value_t::object)
    return base::fail(invalid(fmt::format("{} 必须是对象", name)));
  return base::fail(invalid(fmt::format("{} 必须是数组", name)));
}

// Each item of a non-empty array member must be an object that passes the allowlist.
Result<void> check_items(const json& parent, std::string_view key, Keys allowed,
                         std::string_view section) {
  // Skips a member that is not an array, so callers run `require_shape` on it first to have that
  // case refused.
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_array()) return {};
  for (const json& item : *it) {
    if (!item.is_object()) {
      return base::fail(invalid(fmt::format("{} 的每一项都必须是对象", section)));
    }
    TRY_VOID(deny_unknown(item, allowed, section));
  }
  return {};
}

// Goes from the outside in, checking the shape of a section before its fields and its fields
// before its items. The first violation ends the walk, so an error names one problem even if there
// are several.
Result<void> enforce_allowlist(const json& config) {
  TRY_VOID(deny_unknown(config, kTopLevel, "顶层"));

  TRY_VOID(require_shape(config, "log", json::value_t::object, "log"));
  if (auto log = config.find("log"); log != config.end()) TRY_VOID(deny_unknown(*log, kLog, "log"));

  TRY_VOID(require_shape(config, "inbounds", json::value_t::array, "inbounds"));
  TRY_VOID(check_items(config, "inbounds", kInbound, "inbounds"));

  TRY_VOID(require_shape(config, "outbounds", json::value_t::array, "outbounds"));
  if (auto outbounds = config.find("outbounds"); outbounds != config.end()) {
    // Written out instead of using `check_items`, because each outbound also needs its type and
    // its nested objects checked. The DNS servers below have their own loop for the same reason.
    for (const json& outbound : *outbounds) {
      if (!outbound.is_object()) return base::fail(invalid("outbounds 的每一项都必须是对象"));
      TRY_VOID(deny_unknown(outbound, kOutbound, "outbounds"));
      const std::string type = text_or_empty(outbound, "type");
      if (!contains(kOutboundTypes, type)) {
        return base::fail(forbidden(fmt::format("outbounds 不支持的类型：{}", type)));
      }
      if (auto tls = outbound.find("tls"); tls != outbound.end() && tls->is_object()) {
        TRY_VOID(deny_unknown(*tls, kOutboundTls, "outbounds.tls"));
      }
      if (auto mux = outbound.find("multiplex"); mux != outbound.end() && mux->is_object()) {
        TRY_VOID(deny_unknown(*mux, kOutboundMultiplex, "outbounds.multiplex"));
      }
    }
  }

  TRY_VOID(require_shape(config, "dns", json::value_t::object, "dns"));
  if (auto dns = config.find("dns"); dns != config.end()) {
    TRY_VOID(deny_unknown(*dns, kDns, "dns"));
    // The shape check comes before the loop, since iterating a JSON object would visit its member
    // values as if they were servers.
    TRY_VOID(require_shape(*dns, "servers", json::value_t::array, "dns.servers"));
    if (auto servers = dns->find("servers"); servers != dns->end()) {
      for (const json& server : *servers) {
        if (!server.is_object()) return base::fail(invalid("dns.servers 的每一项都必须是对象"));
        TRY_VOID(deny_unknown(server, kDnsServer, "dns.servers"));
        const std::string type = text_or_empty(server, "type");
        if (!contains(kDnsServerTypes, type)) {
          return base::fail(forbidden(fmt::format("dns.servers 不支持的类型：{}", type)));
        }
      }
    }
    TRY_VOID(require_shape(*dns, "rules", json::value_t::array, "dns.rules"));
    TRY_VOID(check_items(*dns, "rules", kDnsRule, "dns.rules"));
  }

  TRY_VOID(require_shape(config, "route", json::value_t::object, "route"));
  if (auto route = config.find("route"); route != config.end()) {
    TRY_VOID(deny_unknown(*route, kRoute, "route"));
    TRY_VOID(require_shape(*route, "rule_set", json::value_t::array, "route.rule_set"));
    TRY_VOID(check_items(*route, "rule_set", kRuleSet, "route.rule_set"));
    TRY_VOID(require_shape(*route, "rules", json::value_t::array, "route.rules"));
    TRY_VOID(check_items(*route, "rules", kRouteRule, "route.rules"));
  }

  TRY_VOID(require_shape(config, "experimental", json::value_t::object, "experimental"));
  if (auto experimental = config.find("experimental"); experimental != config.end()) {
    TRY_VOID(deny_unknown(*experimental, kExperimental, "experimental"));
  }
  return {};
}

// Points each rule set at the file the helper holds for its tag. A configuration without rule sets
// passes unchanged.
Result<void> rewrite_rule_sets(json& config, const RuleIndex& rules) {
  auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return {};
  auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return {};
  for (json& entry : *sets) {
    // `find` is meaningful here because the walk has already made sure that each entry is an
    // object.
    auto tag_it = entry.find("tag");
    if (tag_it == entry.end() || !tag_it->is_string()) {
      return base::fail(invalid("rule_set 缺少 tag"));
    }
    const std::string tag = tag_it->get<std::string>();
    // Refused before the lookup, so "../x" or "a/b" is reported as forbidden and not as missing
    // rule data.
    if (tag.find('/') != std::string::npos || tag.find('\\') != std::string::npos ||
        tag.find("..") != std::string::npos) {
      return base::fail(forbidden(fmt::format("rule_set tag 含路径成分：{}", tag)));
    }
    // Only tags present in the index can be used; the path is taken from there and never from the
    // client.
    auto staged = rules.find(tag);
    if (staged == rules.end()) {
      return base::fail(ProtocolError::make(kRuleSetMissing, fmt::format("缺少规则数据：{}", tag)));
    }
    // Assignment adds or overwrites, so the entry ends up the same whether or not the client sent
    // these fields.
    entry["path"] = base::lossy_utf8(staged->second.string());
    entry["type"] = "local";
    entry["format"] = "binary";
  }
  return {};
}

// Anything but a full digest counts as no digest, so callers never receive a shortened or empty
// value.
std::optional<std::string> full_digest(std::string_view value) {
  if (!trust::is_full_sha256(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<void> deny_unknown(const json& object, std::span<const std::string_view> allowed,
                          std::string_view section) {
  // Object members are kept in ascending byte order, so the first one found is the smallest.
  for (const auto& [key, value] : object.items()) {
    if (contains(allowed, key)) continue;
    // Only chooses the wording, as the field is refused either way: "key_path" and "certificate"
    // get the added note, "foo" does not.
    const bool redirects = key.ends_with("_path") || key.ends_with("_file") ||
                           key.find("certificate") != std::string::npos;
    return base::fail(
        forbidden(fmt::format("{} 不允许字段 {}{}", section, key, redirects ? kRedirectNote : "")));
  }
  return {};
}

// Takes the rule files, port and secret from the caller and returns a new document; `text` itself
// is left untouched.
Result<json> prepare_config(std::string_view text, const RuleIndex& rules, std::uint16_t port,
                            std::string_view secret) {
  // Tested before parsing, so an oversized text costs no parsing work. A text of exactly the limit
  // still passes.
  if (text.size() > kMaxConfigBytes) {
    return base::fail(ProtocolError::make(
        kConfigTooLarge, fmt::format("配置 {} 字节，超过上限 {}", text.size(), kMaxConfigBytes)));
  }
  auto parsed = base::parse_json(text);
  if (!parsed) {
    return base::fail(invalid(fmt::format("配置不是合法 JSON：{}", parsed.error().message)));
  }
  json config = std::move(*parsed);
  if (!config.is_object()) return base::fail(invalid("配置必须是一个 JSON 对象"));

  // Has to precede all rewriting: it judges what the client sent, and the later steps rely on the
  // shapes it enforces.
  TRY_VOID(enforce_allowlist(config));

  if (auto log = config.find("log"); log != config.end() && log->is_object()) log->erase("output");

  TRY_VOID(rewrite_rule_sets(config, rules));

  if (port == 0) return base::fail(ProtocolError::make(kBadRequest, "clash 端口不能为 0"));

  // The subscript creates a null member when the section is absent, and the next line turns that
  // into an object. A null sent by the client does not get this far, because the walk refuses it.
  json& experimental = config["experimental"];
  if (experimental.is_null()) experimental = json::object();
  if (!experimental.is_object()) return base::fail(invalid("experimental 必须是对象"));
  experimental["clash_api"] = json{{"external_controller", fmt::format("127.0.0.1:{}", port)},
                                   {"secret", std::string(secret)}};

  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) {
    return base::fail(invalid("配置缺少 inbounds"));
  }
  // An empty list would pass the loop below without a single check, so it is refused separately.
  if (inbounds->empty()) return base::fail(invalid("配置没有入站"));
  // Every inbound must be of the type "tun"; one other entry, or one without a type, rejects the
  // whole configuration.
  for (const json& inbound : *inbounds) {
    const std::string type = text_or_empty(inbound, "type");
    if (type != "tun") {
      return base::fail(forbidden(fmt::format("接管模式下只接受 tun 入站，收到 {}", type)));
    }
  }
  return config;
}

// Empty both when no identity is installed and when its value is not a full digest; callers cannot
// tell the two apart.
std::optional<std::string> runtime_sha256() {
  auto identity = identity::try_identity();
  if (!identity) return std::nullopt;
  return full_digest(identity->runtime_sha256);
}

std::optional<std::string> rules_archive_sha256() {
  auto identity = identity::try_identity();
  if (!identity) return std::nullopt;
  return full_digest(identity->rules_archive_sha256);
}

}  // namespace zorv_tun::protocol
