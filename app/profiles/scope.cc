/*
 * Rewrites a configuration so that one selector outbound decides whether traffic meant for the
 * direct outbound goes there or through the proxy. The templates hold the logic once, and the
 * overloads at the end apply it to both JSON value types. Injection asks supported() first, then
 * reuses or appends the selector, and last repoints the route, so a refusal comes before the first
 * edit. The support check and the rewrite share is_rewritable() and existing_selector(); a change
 * to either helper moves both together.
 */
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

template <typename Value>
bool has_text_member(const Value& array, std::string_view text) {
  for (const Value& member : array) {
    if (text_of(member) == text) return true;
  }
  return false;
}

template <typename Value>
bool is_rewritable(const Value& rule, std::string_view direct) {
  if (!json_text_is(rule, "outbound", direct)) return false;
  // An action that is absent or not text passes: "action": 7 leaves the rule rewritable, "action":
  // "reject" does not.
  if (auto action = json_text(rule, "action"); action && *action != "route") return false;
  // The presence of one of these keys is enough; its value is not looked at.
  if (rule.contains("domain") || rule.contains("domain_suffix") ||
      rule.contains("domain_keyword")) {
    return true;
  }
  // A rule set may be a single name such as "geo"; of the arrays, only [] is turned away. A rule
  // that matches by "ip_cidr" alone has no rule set and ends here as false.
  const Value* rule_set = json_member(rule, "rule_set");
  return rule_set != nullptr && !(rule_set->is_array() && rule_set->empty());
}

template <typename Value>
std::optional<std::string> existing_selector(const Value& outbounds, std::string_view direct,
                                             std::string_view proxy) {
  if (!outbounds.is_array()) return std::nullopt;
  for (const Value& outbound : outbounds) {
    if (!json_text_is(outbound, "type", kTypeSelector)) continue;
    auto tag = json_text(outbound, "tag");
    if (!tag || (*tag != kScopeTag && *tag != kLegacyScopeTag)) continue;
    const Value* members = json_member(outbound, "outbounds");
    // Skipping instead of returning lets a later selector with a recognised tag still match.
    if (members == nullptr || !members->is_array() || members->empty()) continue;
    if (has_text_member(*members, direct) && has_text_member(*members, proxy)) {
      return std::string(*tag);
    }
  }
  return std::nullopt;
}

template <typename Value>
std::string unique_tag(const Value& outbounds) {
  // Holds views into `outbounds`, so the array must not change while the set is in use.
  std::unordered_set<std::string_view> taken;
  if (outbounds.is_array()) {
    for (const Value& outbound : outbounds) {
      if (auto tag = json_text(outbound, "tag")) taken.insert(*tag);
    }
  }
  if (!taken.contains(kScopeTag)) return std::string(kScopeTag);
  // Gaps are filled: with the plain tag, "-2" and "-4" taken, the result ends in "-3".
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

template <typename Value>
bool supported(const Value& config) {
  std::optional<std::string> direct = direct_tag(config);
  std::optional<std::string> proxy = proxy_tag(config);
  if (!direct || !proxy) return false;

  const Value* route = json_member(config, "route");
  auto final_tag = route ? json_text(*route, "final") : std::nullopt;
  // Without a "final", or with one naming the direct outbound, inject() adds a catch-all rule, so
  // there is something to switch whatever the rules say. Past this point `route` is not null,
  // because `final_tag` came from it.
  if (!final_tag || *final_tag == *direct) return true;

  if (const Value* rules = json_member(*route, "rules"); rules && rules->is_array()) {
    for (const Value& rule : *rules) {
      if (is_rewritable(rule, *direct)) return true;
    }
  }
  // The fall-through traffic goes elsewhere and no rule can be repointed, so only a selector that
  // is already in place leaves something to switch.
  const Value* outbounds = json_member(config, "outbounds");
  return outbounds != nullptr && outbounds->is_array() &&
         existing_selector(*outbounds, *direct, *proxy).has_value();
}

// The editor may move the members of an object it adds to, so each value is looked up again
// after a change to its parent.
template <typename Editor>
ScopePlan inject(const Editor& edit, typename Editor::Value& config, models::TrafficScope scope) {
  using Value = typename Editor::Value;
  if (!supported(config)) return {};
  // Both present: supported() found them.
  const std::string direct = *direct_tag(config);
  const std::string proxy = *proxy_tag(config);
  // Any scope other than kGlobal starts on the direct member.
  const std::string& member = scope == models::TrafficScope::kGlobal ? proxy : direct;

  std::string scope_tag;
  {
    // Present and an array: proxy_tag() found it.
    Value& outbounds = *json_member(config, "outbounds");
    if (std::optional<std::string> existing = existing_selector(outbounds, direct, proxy)) {
      scope_tag = std::move(*existing);
      for (Value& outbound : outbounds) {
        if (json_text_is(outbound, "tag", scope_tag)) {
          // Only the default is written; the order of the members and the selector's other fields
          // stay as they were.
          edit.set(outbound, "default", member);
          break;
        }
      }
    } else {
      scope_tag = unique_tag(outbounds);
      edit.push_back(outbounds, base::json{{"default", member},
                                           {"outbounds", base::json::array({direct, proxy})},
                                           {"tag", scope_tag},
                                           {"type", kTypeSelector}});
    }
  }
  // Complete before the route is touched: a "route" or "rules" of the wrong kind ends the work
  // below with this same plan, the selector already being in place.
  ScopePlan plan{scope_tag, direct, proxy};

  Value& route = edit.ensure(config, "route", base::json::object());
  if (!route.is_object()) return plan;

  // Copied out, because adding "rules" to the route may move the text that a view would point to.
  std::optional<std::string> final_tag;
  if (auto text = json_text(route, "final")) final_tag = std::string(*text);

  Value& rules = edit.ensure(route, "rules", base::json::array());
  if (!rules.is_array()) return plan;
  for (Value& rule : rules) {
    if (is_rewritable(rule, direct)) edit.set(rule, "outbound", scope_tag);
  }
  // A rule with nothing but an outbound matches whatever the rules before it let through, so it
  // has to come last. "final" itself is left alone.
  if (!final_tag || *final_tag == direct) {
    edit.push_back(rules, base::json{{"outbound", scope_tag}});
  }
  return plan;
}

}  // namespace

bool is_rewritable_direct_rule(const base::json& rule, std::string_view direct) {
  return is_rewritable(rule, direct);
}
bool is_rewritable_direct_rule(const base::LeanValue& rule, std::string_view direct) {
  return is_rewritable(rule, direct);
}

std::optional<std::string> existing_scope_selector(const base::json& outbounds,
                                                   std::string_view direct,
                                                   std::string_view proxy) {
  return existing_selector(outbounds, direct, proxy);
}
std::optional<std::string> existing_scope_selector(const base::LeanValue& outbounds,
                                                   std::string_view direct,
                                                   std::string_view proxy) {
  return existing_selector(outbounds, direct, proxy);
}

std::string unique_scope_tag(const base::json& outbounds) { return unique_tag(outbounds); }
std::string unique_scope_tag(const base::LeanValue& outbounds) { return unique_tag(outbounds); }

bool scope_support(const base::json& config) { return supported(config); }
bool scope_support(const base::LeanValue& config) { return supported(config); }

ScopePlan inject_scope(base::json& config, models::TrafficScope scope) {
  return inject(JsonEditor{}, config, scope);
}
ScopePlan inject_scope(base::LeanDoc& doc, models::TrafficScope scope) {
  return inject(LeanEditor{&doc}, doc.root(), scope);
}

ScopePlan scope_plan(const base::json& config, models::TrafficScope scope) {
  // Running the real injection on a copy keeps the plan from drifting away from what
  // inject_scope() does, at the price of copying the whole configuration.
  base::json copy = config;
  return inject_scope(copy, scope);
}

}  // namespace zorv_cli_lib::assemble
