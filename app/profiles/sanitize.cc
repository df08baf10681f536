/*
 * Edits a configuration tree in place until it fits a fixed set of members, or refuses it. Known
 * unwanted members are erased first, then rule sets are reduced and rules added, and only after
 * that are the remaining names checked against the allow lists, so an erased member never causes a
 * refusal. The work is written once as templates over an editor type, and the two public overloads
 * run it on `base::json` and on the compact tree. Both own their argument, so a tree left half
 * edited by an error is simply dropped.
 */
#include "app/profiles/sanitize.h"

#include <array>
#include <optional>
#include <string>

#include "app/profiles/config_json.h"
#include "app/profiles/config_read.h"

namespace zorv_cli_lib::assemble {

namespace {

// A member not named here makes the whole configuration fail with `kCodeConfigForbidden`; it is
// not silently removed.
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

// Looks at "action" alone, so a sniff rule with other sniffers or another timeout still counts as
// present.
template <typename Value>
bool any_rule_with_action(const Value& rules, std::string_view action) {
  for (const Value& rule : rules) {
    if (json_text_is(rule, "action", action)) return true;
  }
  return false;
}

// The DNS-hijack rule first, then the sniff rule in front of it, each only when no rule
// already has that action.
template <typename Editor>
void ensure_transport_rules(const Editor& edit, typename Editor::Value& route) {
  // Creates an empty array when "rules" is absent. A value of another type is left as it is and
  // gets no rules.
  auto& rules = edit.ensure(route, "rules", base::json::array());
  if (!rules.is_array()) return;
  const bool has_hijack = any_rule_with_action(rules, "hijack-dns");
  const bool has_sniff = any_rule_with_action(rules, "sniff");
  // Each insert goes to the front, so the last one ends up first: [A] becomes [hijack, A] and then
  // [sniff, hijack, A]. A hijack rule already further back stays where it is.
  if (!has_hijack) edit.push_front(rules, hijack_dns_rule());
  if (!has_sniff) edit.push_front(rules, sniff_rule());
}

template <typename Editor>
AppResult<void> restrict_route(const Editor& edit, typename Editor::Value& route,
                               const std::optional<std::string>& direct) {
  using Value = typename Editor::Value;
  // Must come before the name check at the end, since this member is not in `kRouteAllowed`.
  edit.erase(route, "default_http_client");

  // Builds a new array with the tags only and swaps it in after the loop, because `rule_sets`
  // points into the value being replaced. An entry with "tag", "type" and "url" keeps just "tag";
  // a "rule_set" that is not an array is not touched.
  if (const Value* rule_sets = json_member(route, "rule_set"); rule_sets && rule_sets->is_array()) {
    base::json reduced = base::json::array();
    for (const Value& entry : *rule_sets) {
      auto tag = json_text(entry, "tag");
      if (!tag) {
        return base::fail(AppError::make(kCodeConfigInvalid, std::string(kMsgRuleSetWithoutTag))
                              .with_hint(std::string(kHintRuleSetWithoutTag)));
      }
      reduced.push_back(base::json{{"tag", *tag}});
    }
    edit.set(route, "rule_set", std::move(reduced));
  }

  ensure_transport_rules(edit, route);

  auto final_tag = json_text(route, "final");
  // Looked up after `ensure_transport_rules`, which may only just have created the array.
  Value* rules = json_member(route, "rules");
  // Without a direct outbound `direct` is empty and every "final" tag counts as not direct.
  // Without "final" no QUIC rule is added.
  if (final_tag && (!direct || *final_tag != *direct) && rules != nullptr && rules->is_array()) {
    bool has_reject = false;
    for (const Value& rule : *rules) {
      // Both texts must be in the same rule; further members in it do not matter.
      if (json_text_is(rule, "protocol", "quic") && json_text_is(rule, "action", "reject")) {
        has_reject = true;
        break;
      }
    }
    if (!has_reject) edit.push_back(*rules, reject_quic_rule());
  }

  // Objects iterate in key order, so the first forbidden key in byte order is reported.
  for (const auto& [key, value] : json_members(route)) {
    if (!allowed(kRouteAllowed, key)) {
      return base::fail(
          AppError::make(kCodeConfigForbidden, std::string(kMsgForbiddenRouteMember).append(key))
              .with_hint(std::string(kHintForbidden)));
    }
  }
  return {};
}

// Restricts `config`, an object, in place.
template <typename Editor>
AppResult<void> restrict_config(const Editor& edit, typename Editor::Value& config,
                                const std::optional<std::string>& direct) {
  using Value = typename Editor::Value;
  // Done before the empty check, so a configuration holding only these two members becomes {} and
  // succeeds.
  edit.erase(config, "experimental");
  edit.erase(config, "http_clients");
  if (config.empty()) return {};

  // Runs before the top-level check, so a forbidden route member is reported ahead of a forbidden
  // top-level one. Without a route object no rules are added.
  if (Value* route = json_member(config, "route"); route && route->is_object()) {
    TRY_VOID(restrict_route(edit, *route, direct));
  }

  if (Value* inbounds = json_member(config, "inbounds"); inbounds && inbounds->is_array()) {
    for (Value& inbound : *inbounds) {
      if (inbound.is_object()) edit.erase(inbound, "dns_address");
    }
  }

  for (const auto& [key, value] : json_members(config)) {
    if (!allowed(kTopLevelAllowed, key)) {
      return base::fail(
          AppError::make(kCodeConfigForbidden, std::string(kMsgForbiddenTopLevelMember).append(key))
              .with_hint(std::string(kHintForbidden)));
    }
  }
  return {};
}

}  // namespace

// `direct_tag` runs ahead of the object check, so it is also called on values such as an array.
AppResult<base::json> sanitize_for_helper(base::json config) {
  // Taken before anything changes, as the assembled configuration holds it.
  const std::optional<std::string> direct = direct_tag(config);
  if (!config.is_object()) {
    return base::fail(AppError::make(kCodeConfigInvalid, std::string(kMsgNotObject)));
  }
  TRY_VOID(restrict_config(JsonEditor{}, config, direct));
  return config;
}

// The editor is given a pointer to `config`, so the document must stay in place until
// `restrict_config` has returned.
AppResult<base::LeanDoc> sanitize_for_helper(base::LeanDoc config) {
  const std::optional<std::string> direct = direct_tag(config.root());
  if (!config.root().is_object()) {
    return base::fail(AppError::make(kCodeConfigInvalid, std::string(kMsgNotObject)));
  }
  TRY_VOID(restrict_config(LeanEditor{&config}, config.root(), direct));
  return config;
}

}  // namespace zorv_cli_lib::assemble
