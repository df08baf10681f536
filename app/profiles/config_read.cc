/*
 * Reads profile text into a tree and answers questions about it: whether its references hold
 * together, which nodes it lists, and which direct, proxy, selector and default node tags it
 * offers. Parsing checks just the JSON and that the root is an object; validate_structure checks
 * the references separately. The lookups don't need a validated tree, since a missing or oddly
 * typed member gives an empty answer. One template per question serves both kinds of tree through
 * thin overloads, which keeps their answers the same.
 */
#include "app/profiles/config_read.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "app/profiles/config_json.h"

namespace zorv_cli_lib::assemble {

namespace {

AppError invalid(std::string message, std::string_view hint) {
  return AppError::make(kCodeConfigInvalid, std::move(message)).with_hint(std::string(hint));
}

// Any type outside this list counts as a node, so an unfamiliar protocol is still offered as one.
bool is_non_node_type(std::string_view type) {
  return type == kTypeDns || type == kTypeBlock || type == kTypeDirect || type == kTypeUrltest ||
         type == kTypeSelector;
}

// The views point into the tree's own text, so the set must not outlive the tree or an edit to it.
// is_node has already established that the tag is a text, which is what permits the dereference.
template <typename Value>
std::unordered_set<std::string_view> node_tags(const Value& outbounds) {
  std::unordered_set<std::string_view> tags;
  for (const Value& outbound : outbounds) {
    if (is_node(outbound)) tags.insert(*json_text(outbound, "tag"));
  }
  return tags;
}

AppError not_json(const base::Error& error) {
  return invalid(std::string(kMsgNotJson) + error.text(), kHintReimport);
}

// Returns the first problem found, in this order: outbounds, route final, route rules, dns
// detours, then dns without nodes. With the tags "a" and "direct", a final of "x" is refused and
// "x" is appended to the message.
template <typename Value>
AppResult<void> validate_structure_of(const Value& config) {
  const Value* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) {
    return base::fail(invalid(std::string(kMsgNoOutbounds), kHintReimport));
  }

  // Holds the tags of outbounds of every type, not just nodes, because a rule may point at a
  // direct outbound or a selector. An outbound without a text tag is skipped, as nothing could
  // refer to it.
  std::unordered_set<std::string_view> known;
  for (const Value& outbound : *outbounds) {
    if (auto tag = json_text(outbound, "tag")) known.insert(*tag);
  }

  if (const Value* route = json_member(config, "route")) {
    // A final that is absent or not a text passes; only a text naming no known tag is refused.
    if (auto final_tag = json_text(*route, "final"); final_tag && !known.contains(*final_tag)) {
      return base::fail(
          invalid(std::string(kMsgFinalUnknown).append(*final_tag), kHintInconsistent));
    }
    if (const Value* rules = json_member(*route, "rules"); rules && rules->is_array()) {
      for (const Value& rule : *rules) {
        auto outbound = json_text(rule, "outbound");
        if (outbound && !known.contains(*outbound)) {
          return base::fail(
              invalid(std::string(kMsgRuleUnknown).append(*outbound), kHintInconsistent));
        }
      }
    }
  }

  if (const Value* dns = json_member(config, "dns")) {
    if (const Value* servers = json_member(*dns, "servers"); servers && servers->is_array()) {
      for (const Value& server : *servers) {
        auto detour = json_text(server, "detour");
        if (detour && !known.contains(*detour)) {
          return base::fail(
              invalid(std::string(kMsgDetourUnknown).append(*detour), kHintInconsistent));
        }
      }
    }
  }

  bool has_node = false;
  for (const Value& outbound : *outbounds) {
    if (is_node(outbound)) {
      has_node = true;
      break;
    }
  }
  // Without dns, a configuration with no nodes passes here and is left to the caller, which has
  // its own error for it. The mere presence of dns counts, even as an empty object.
  if (!has_node && config.contains("dns")) {
    return base::fail(invalid(std::string(kMsgNoNodesButDns), kHintNoNodesButDns));
  }
  return {};
}

// Needs a text type and a text tag. An empty tag is still a text and so qualifies.
template <typename Value>
bool is_node_of(const Value& outbound) {
  auto type = json_text(outbound, "type");
  return type && json_text(outbound, "tag") && !is_non_node_type(*type);
}

// Keeps the order of the outbounds and does not merge duplicate tags.
template <typename Value>
std::vector<models::NodeBrief> nodes_in(const Value& config) {
  std::vector<models::NodeBrief> nodes;
  const Value* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return nodes;
  for (const Value& outbound : *outbounds) {
    if (is_node(outbound)) {
      nodes.push_back(models::NodeBrief{std::string(*json_text(outbound, "tag")),
                                        std::string(*json_text(outbound, "type"))});
    }
  }
  return nodes;
}

// The first direct outbound decides: if it has no text tag the answer is nothing, even when a
// later one has a tag.
template <typename Value>
std::optional<std::string> direct_tag_of(const Value& config) {
  const Value* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
  for (const Value& outbound : *outbounds) {
    if (json_text_is(outbound, "type", kTypeDirect)) {
      if (auto tag = json_text(outbound, "tag")) return std::string(*tag);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Tries the route's final, then the first selector, then the first outbound of a node type. With
// final "direct", a selector "s" and a node "a", the final is rejected for its type and the answer
// is "s".
template <typename Value>
std::optional<std::string> proxy_tag_of(const Value& config) {
  const Value* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;

  const Value* route = json_member(config, "route");
  if (auto final_tag = route ? json_text(*route, "final") : std::nullopt) {
    for (const Value& outbound : *outbounds) {
      if (!json_text_is(outbound, "tag", *final_tag)) continue;
      auto type = json_text(outbound, "type");
      // Selector and urltest groups are accepted here, although is_non_node_type excludes them: a
      // group can carry proxied traffic too.
      if (type && *type != kTypeDns && *type != kTypeBlock && *type != kTypeDirect) {
        return std::string(*final_tag);
      }
      // The first outbound with this tag settles the matter, and an unsuitable one sends the
      // search on to the selectors.
      break;
    }
  }

  for (const Value& outbound : *outbounds) {
    if (json_text_is(outbound, "type", kTypeSelector)) {
      if (auto tag = json_text(outbound, "tag")) return std::string(*tag);
      // A selector without a tag falls through to the nodes, while the untagged node below ends
      // the search with nothing.
      break;
    }
  }

  for (const Value& outbound : *outbounds) {
    auto type = json_text(outbound, "type");
    if (!type || is_non_node_type(*type)) continue;
    if (auto tag = json_text(outbound, "tag")) return std::string(*tag);
    return std::nullopt;
  }
  return std::nullopt;
}

// The result is always the tag of a real node, never of a group. If selector "s" has default
// "auto", a urltest group, and members "auto" and "b", where "b" is a node, the answer is "b".
template <typename Value>
std::optional<std::string> default_node_of(const Value& config) {
  const Value* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
  const std::unordered_set<std::string_view> nodes = node_tags(*outbounds);
  if (nodes.empty()) return std::nullopt;

  if (std::optional<std::string> selector = connection::selector_of(config)) {
    for (const Value& outbound : *outbounds) {
      if (!json_text_is(outbound, "tag", *selector)) continue;
      // The default counts only when it names a node directly; groups inside the selector are not
      // followed.
      if (auto fallback = json_text(outbound, "default"); fallback && nodes.contains(*fallback)) {
        return std::string(*fallback);
      }
      if (const Value* members = json_member(outbound, "outbounds");
          members != nullptr && members->is_array()) {
        for (const Value& member : *members) {
          if (auto text = text_of(member); text && nodes.contains(*text)) {
            return std::string(*text);
          }
        }
      }
      break;
    }
  }

  // Reached when there is no selector, or when it names no node directly.
  const Value* route = json_member(config, "route");
  if (auto final_tag = route ? json_text(*route, "final") : std::nullopt;
      final_tag && nodes.contains(*final_tag)) {
    return std::string(*final_tag);
  }
  // The node set was not empty above, so this loop finds one.
  for (const Value& outbound : *outbounds) {
    if (is_node(outbound)) return std::string(*json_text(outbound, "tag"));
  }
  return std::nullopt;
}

// A final that names a selector wins over document order. With selectors "s1" and "s2", final "s2"
// gives "s2", while a final naming a plain node gives "s1".
template <typename Value>
std::optional<std::string> selector_in(const Value& config) {
  const Value* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;

  const Value* route = json_member(config, "route");
  if (auto final_tag = route ? json_text(*route, "final") : std::nullopt) {
    for (const Value& outbound : *outbounds) {
      if (json_text_is(outbound, "tag", *final_tag) &&
          json_text_is(outbound, "type", kTypeSelector)) {
        return std::string(*final_tag);
      }
    }
  }
  for (const Value& outbound : *outbounds) {
    if (json_text_is(outbound, "type", kTypeSelector)) {
      if (auto tag = json_text(outbound, "tag")) return std::string(*tag);
      // An untagged first selector ends the search; a later tagged one is not tried.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Valid JSON with another root, such as an array, is refused with its own message, so later code
// can count on an object.
AppResult<base::json> parse(std::string_view text) {
  // The reader refuses nesting beyond the system's limit, a NUL byte and integers it would
  // round, each with its line and column.
  auto value = base::parse_json(text);
  if (!value) return base::fail(not_json(value.error()));
  if (!value->is_object()) return base::fail(invalid(std::string(kMsgNotObject), kHintReimport));
  // Moving out of the result hands the tree over without copying it.
  return std::move(*value);
}

// Takes the text by value so that a caller can move a large profile in. It refuses the same two
// cases as parse with the same messages.
AppResult<base::LeanDoc> parse_doc(std::string text) {
  auto doc = base::LeanDoc::parse(std::move(text));
  if (!doc) return base::fail(not_json(doc.error()));
  if (!doc->root().is_object()) {
    return base::fail(invalid(std::string(kMsgNotObject), kHintReimport));
  }
  return std::move(*doc);
}

// The templates above call is_node and selector_of by overload, so another kind of tree needs its
// own versions of those as well as of the entry points.
AppResult<void> validate_structure(const base::json& config) {
  return validate_structure_of(config);
}
AppResult<void> validate_structure(const base::LeanValue& config) {
  return validate_structure_of(config);
}
bool is_node(const base::json& outbound) { return is_node_of(outbound); }
bool is_node(const base::LeanValue& outbound) { return is_node_of(outbound); }
std::vector<models::NodeBrief> nodes_of(const base::json& config) { return nodes_in(config); }
std::vector<models::NodeBrief> nodes_of(const base::LeanValue& config) { return nodes_in(config); }
std::optional<std::string> direct_tag(const base::json& config) { return direct_tag_of(config); }
std::optional<std::string> direct_tag(const base::LeanValue& config) {
  return direct_tag_of(config);
}
std::optional<std::string> proxy_tag(const base::json& config) { return proxy_tag_of(config); }
std::optional<std::string> proxy_tag(const base::LeanValue& config) { return proxy_tag_of(config); }
std::optional<std::string> default_node(const base::json& config) {
  return default_node_of(config);
}
std::optional<std::string> default_node(const base::LeanValue& config) {
  return default_node_of(config);
}

}  // namespace zorv_cli_lib::assemble

namespace zorv_cli_lib::connection {

// Defined in this file because the template it forwards to is in an unnamed namespace.
// default_node_of calls it too, so a change in how the selector is picked also moves the default
// node.
std::optional<std::string> selector_of(const base::json& config) {
  return assemble::selector_in(config);
}
std::optional<std::string> selector_of(const base::LeanValue& config) {
  return assemble::selector_in(config);
}

}  // namespace zorv_cli_lib::connection
