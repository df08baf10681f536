#include "app/profiles/sanitize.h"

#include <array>
#include <optional>
#include <string>

#include "app/profiles/config_json.h"
#include "app/profiles/config_read.h"

namespace zorv_cli_lib::assemble {

namespace {

constexpr std::array<std::string_view, 6> kTopLevelAllowed = {
    "log", "dns", "route", "inbounds", "outbounds", "experimental"};
constexpr std::array<std::string_view, 5> kRouteAllowed = {
    "rules", "final", "rule_set", "auto_detect_interface", "default_domain_resolver"};

template <std::size_t N>
bool allowed(const std::array<std::string_view, N>& list, std::string_view key) {
  for (std::string_view entry : list) {
    if (entry == key) return true;
  }
  return false;
}

base::json hijack_dns_rule() { return base::json{{"action", "hijack-dns"}, {"protocol", "dns"}}; }

base::json sniff_rule() {
  return base::json{{"action", "sniff"},
                    {"sniffer", base::json::array({"http", "tls", "quic", "dns"})},
                    {"timeout", "300ms"}};
}

base::json reject_quic_rule() { return base::json{{"action", "reject"}, {"protocol", "quic"}}; }

bool any_rule_with_action(const base::json& rules, std::string_view action) {
  for (const base::json& rule : rules) {
    if (json_text_is(rule, "action", action)) return true;
  }
  return false;
}

// The DNS-hijack rule first, then the sniff rule in front of it, each only when no rule
// already has that action.
void ensure_transport_rules(base::json& route) {
  if (!route.contains("rules")) route["rules"] = base::json::array();
  base::json& rules = route["rules"];
  if (!rules.is_array()) return;
  const bool has_hijack = any_rule_with_action(rules, "hijack-dns");
  const bool has_sniff = any_rule_with_action(rules, "sniff");
  if (!has_hijack) rules.insert(rules.begin(), hijack_dns_rule());
  if (!has_sniff) rules.insert(rules.begin(), sniff_rule());
}

AppResult<void> restrict_route(base::json& route, const std::optional<std::string>& direct) {
  route.erase("default_http_client");

  if (base::json* rule_sets = json_member(route, "rule_set"); rule_sets && rule_sets->is_array()) {
    base::json reduced = base::json::array();
    for (const base::json& entry : *rule_sets) {
      const std::string* tag = json_text(entry, "tag");
      if (tag == nullptr) {
        return base::fail(AppError::make(kCodeConfigInvalid, std::string(kMsgRuleSetWithoutTag))
                              .with_hint(std::string(kHintRuleSetWithoutTag)));
      }
      reduced.push_back(base::json{{"tag", *tag}});
    }
    *rule_sets = std::move(reduced);
  }

  ensure_transport_rules(route);

  const std::string* final_tag = json_text(route, "final");
  base::json* rules = json_member(route, "rules");
  if (final_tag != nullptr && (!direct || *final_tag != *direct) && rules != nullptr &&
      rules->is_array()) {
    bool has_reject = false;
    for (const base::json& rule : *rules) {
      if (json_text_is(rule, "protocol", "quic") && json_text_is(rule, "action", "reject")) {
        has_reject = true;
        break;
      }
    }
    if (!has_reject) rules->push_back(reject_quic_rule());
  }

  // Objects iterate in key order, so the first forbidden key in byte order is reported.
  for (const auto& [key, value] : route.items()) {
    if (!allowed(kRouteAllowed, key)) {
      return base::fail(
          AppError::make(kCodeConfigForbidden, std::string(kMsgForbiddenRouteMember) + key)
              .with_hint(std::string(kHintForbidden)));
    }
  }
  return {};
}

}  // namespace

AppResult<base::json> sanitize_for_helper(base::json config) {
  // Taken before anything changes, as the assembled configuration holds it.
  const std::optional<std::string> direct = direct_tag(config);
  if (!config.is_object()) {
    return base::fail(AppError::make(kCodeConfigInvalid, std::string(kMsgNotObject)));
  }
  config.erase("experimental");
  config.erase("http_clients");
  if (config.empty()) return base::json::object();

  if (base::json* route = json_member(config, "route"); route && route->is_object()) {
    TRY_VOID(restrict_route(*route, direct));
  }

  if (base::json* inbounds = json_member(config, "inbounds"); inbounds && inbounds->is_array()) {
    for (base::json& inbound : *inbounds) {
      if (inbound.is_object()) inbound.erase("dns_address");
    }
  }

  for (const auto& [key, value] : config.items()) {
    if (!allowed(kTopLevelAllowed, key)) {
      return base::fail(
          AppError::make(kCodeConfigForbidden, std::string(kMsgForbiddenTopLevelMember) + key)
              .with_hint(std::string(kHintForbidden)));
    }
  }
  return config;
}

}  // namespace zorv_cli_lib::assemble
