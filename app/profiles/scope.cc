#include "app/profiles/scope.h"

#include <fmt/format.h>

#include <random>
#include <unordered_set>

#include "app/profiles/config_json.h"
#include "app/profiles/config_read.h"

namespace zorv_cli_lib::assemble {

namespace {

constexpr int kFirstNumberedSuffix = 2;
constexpr int kLastNumberedSuffix = 99;

bool has_text_member(const base::json& array, std::string_view text) {
  for (const base::json& member : array) {
    if (member.is_string() && member.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

}  // namespace

bool is_rewritable_direct_rule(const base::json& rule, std::string_view direct) {
  if (!json_text_is(rule, "outbound", direct)) return false;
  if (const std::string* action = json_text(rule, "action"); action && *action != "route") {
    return false;
  }
  if (rule.contains("domain") || rule.contains("domain_suffix") ||
      rule.contains("domain_keyword")) {
    return true;
  }
  const base::json* rule_set = json_member(rule, "rule_set");
  return rule_set != nullptr && !(rule_set->is_array() && rule_set->empty());
}

std::optional<std::string> existing_scope_selector(const base::json& outbounds,
                                                   std::string_view direct,
                                                   std::string_view proxy) {
  if (!outbounds.is_array()) return std::nullopt;
  for (const base::json& outbound : outbounds) {
    if (!json_text_is(outbound, "type", kTypeSelector)) continue;
    const std::string* tag = json_text(outbound, "tag");
    if (tag == nullptr || (*tag != kScopeTag && *tag != kLegacyScopeTag)) continue;
    const base::json* members = json_member(outbound, "outbounds");
    if (members == nullptr || !members->is_array() || members->empty()) continue;
    if (has_text_member(*members, direct) && has_text_member(*members, proxy)) return *tag;
  }
  return std::nullopt;
}

std::string unique_scope_tag(const base::json& outbounds) {
  std::unordered_set<std::string_view> taken;
  if (outbounds.is_array()) {
    for (const base::json& outbound : outbounds) {
      if (const std::string* tag = json_text(outbound, "tag")) taken.insert(*tag);
    }
  }
  if (!taken.contains(kScopeTag)) return std::string(kScopeTag);
  for (int n = kFirstNumberedSuffix; n <= kLastNumberedSuffix; ++n) {
    std::string candidate = fmt::format("{}-{}", kScopeTag, n);
    if (!taken.contains(candidate)) return candidate;
  }
  // Not checked against the outbounds: a collision here needs 98 taken names and a 1 in 65536
  // draw, and the core's own check refuses the duplicate tag.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(0, 65535);
  return fmt::format("{}-{}", kScopeTag, draw(generator));
}

bool scope_support(const base::json& config) {
  std::optional<std::string> direct = direct_tag(config);
  std::optional<std::string> proxy = proxy_tag(config);
  if (!direct || !proxy) return false;

  const base::json* route = json_member(config, "route");
  const std::string* final_tag = route ? json_text(*route, "final") : nullptr;
  if (final_tag == nullptr || *final_tag == *direct) return true;

  if (const base::json* rules = json_member(*route, "rules"); rules && rules->is_array()) {
    for (const base::json& rule : *rules) {
      if (is_rewritable_direct_rule(rule, *direct)) return true;
    }
  }
  const base::json* outbounds = json_member(config, "outbounds");
  return outbounds != nullptr && outbounds->is_array() &&
         existing_scope_selector(*outbounds, *direct, *proxy).has_value();
}

ScopePlan inject_scope(base::json& config, models::TrafficScope scope) {
  if (!scope_support(config)) return {};
  // Both present: scope_support found them.
  const std::string direct = *direct_tag(config);
  const std::string proxy = *proxy_tag(config);
  const std::string& member = scope == models::TrafficScope::kGlobal ? proxy : direct;

  base::json& outbounds = config["outbounds"];
  std::string scope_tag;
  if (std::optional<std::string> existing = existing_scope_selector(outbounds, direct, proxy)) {
    scope_tag = std::move(*existing);
    for (base::json& outbound : outbounds) {
      if (json_text_is(outbound, "tag", scope_tag)) {
        outbound["default"] = member;
        break;
      }
    }
  } else {
    scope_tag = unique_scope_tag(outbounds);
    outbounds.push_back(base::json{{"default", member},
                                   {"outbounds", base::json::array({direct, proxy})},
                                   {"tag", scope_tag},
                                   {"type", kTypeSelector}});
  }
  ScopePlan plan{scope_tag, direct, proxy};

  if (!config.contains("route")) config["route"] = base::json::object();
  base::json& route = config["route"];
  if (!route.is_object()) return plan;

  std::optional<std::string> final_tag;
  if (const std::string* text = json_text(route, "final")) final_tag = *text;

  if (!route.contains("rules")) route["rules"] = base::json::array();
  base::json& rules = route["rules"];
  if (!rules.is_array()) return plan;
  for (base::json& rule : rules) {
    if (is_rewritable_direct_rule(rule, direct)) rule["outbound"] = scope_tag;
  }
  if (!final_tag || *final_tag == direct) rules.push_back(base::json{{"outbound", scope_tag}});
  return plan;
}

ScopePlan scope_plan(const base::json& config, models::TrafficScope scope) {
  base::json copy = config;
  return inject_scope(copy, scope);
}

}  // namespace zorv_cli_lib::assemble
