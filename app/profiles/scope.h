// The traffic-scope selector: one extra selector outbound whose members are the direct and
// the proxy outbound, with the rewritable direct rules and the fall-through traffic pointed at
// it, so that "smart" and "global" switch on a running core by selecting a member. Plain
// functions; only `inject_scope` changes the value it is given. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/profiles/models.h"
#include "base/json.h"
#include "base/lean_json.h"

namespace zorv_cli_lib::assemble {

inline constexpr std::string_view kScopeTag = "zorv-cli-local";
// The other tag an existing scope selector is recognised by.
inline constexpr std::string_view kLegacyScopeTag = "route-local";

// The scope selector's tags: all three present, or all three absent when the configuration's
// scope cannot be switched (the empty plan).
struct ScopePlan {
  std::optional<std::string> scope_tag;
  std::optional<std::string> direct;
  std::optional<std::string> proxy;

  bool empty() const { return !scope_tag.has_value(); }
  friend bool operator==(const ScopePlan&, const ScopePlan&) = default;
};

// Adds the scope selector to `config` (in place) with the scope's member as its default, and
// returns its plan; the empty plan, with `config` untouched, when the scope cannot be switched.
ScopePlan inject_scope(base::json& config, models::TrafficScope scope);
ScopePlan inject_scope(base::LeanDoc& doc, models::TrafficScope scope);

// The plan `inject_scope` would return, without changing `config`. The tags do not depend on
// `scope`.
ScopePlan scope_plan(const base::json& config, models::TrafficScope scope);

// Whether the configuration's scope can be switched.
bool scope_support(const base::json& config);
bool scope_support(const base::LeanValue& config);

// The tag of the first selector in `outbounds` that is tagged exactly "zorv-cli-local" or
// "route-local" and has both `direct` and `proxy` among its members.
std::optional<std::string> existing_scope_selector(const base::json& outbounds,
                                                   std::string_view direct, std::string_view proxy);
std::optional<std::string> existing_scope_selector(const base::LeanValue& outbounds,
                                                   std::string_view direct, std::string_view proxy);

// "zorv-cli-local", else the first free of "zorv-cli-local-2" to "-99", else a random suffix.
std::string unique_scope_tag(const base::json& outbounds);
std::string unique_scope_tag(const base::LeanValue& outbounds);

// A rule to the direct outbound (action absent or "route") that matches by domain, domain
// suffix, domain keyword or a non-empty rule set.
bool is_rewritable_direct_rule(const base::json& rule, std::string_view direct);
bool is_rewritable_direct_rule(const base::LeanValue& rule, std::string_view direct);

}  // namespace zorv_cli_lib::assemble

namespace zorv_cli_lib {
using assemble::ScopePlan;
}  // namespace zorv_cli_lib
