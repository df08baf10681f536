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

bool is_non_node_type(std::string_view type) {
  return type == kTypeDns || type == kTypeBlock || type == kTypeDirect || type == kTypeUrltest ||
         type == kTypeSelector;
}

std::unordered_set<std::string_view> node_tags(const base::json& outbounds) {
  std::unordered_set<std::string_view> tags;
  for (const base::json& outbound : outbounds) {
    if (is_node(outbound)) tags.insert(*json_text(outbound, "tag"));
  }
  return tags;
}

}  // namespace

AppResult<base::json> parse(std::string_view text) {
  // The reader refuses nesting beyond the system's limit, a NUL byte and integers it would
  // round, each with its line and column.
  auto value = base::parse_json(text);
  if (!value) {
    return base::fail(invalid(std::string(kMsgNotJson) + value.error().text(), kHintReimport));
  }
  if (!value->is_object()) return base::fail(invalid(std::string(kMsgNotObject), kHintReimport));
  return std::move(*value);
}

AppResult<void> validate_structure(const base::json& config) {
  const base::json* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) {
    return base::fail(invalid(std::string(kMsgNoOutbounds), kHintReimport));
  }

  std::unordered_set<std::string_view> known;
  for (const base::json& outbound : *outbounds) {
    if (const std::string* tag = json_text(outbound, "tag")) known.insert(*tag);
  }

  if (const base::json* route = json_member(config, "route")) {
    if (const std::string* final_tag = json_text(*route, "final");
        final_tag != nullptr && !known.contains(*final_tag)) {
      return base::fail(invalid(std::string(kMsgFinalUnknown) + *final_tag, kHintInconsistent));
    }
    if (const base::json* rules = json_member(*route, "rules"); rules && rules->is_array()) {
      for (const base::json& rule : *rules) {
        const std::string* outbound = json_text(rule, "outbound");
        if (outbound != nullptr && !known.contains(*outbound)) {
          return base::fail(invalid(std::string(kMsgRuleUnknown) + *outbound, kHintInconsistent));
        }
      }
    }
  }

  if (const base::json* dns = json_member(config, "dns")) {
    if (const base::json* servers = json_member(*dns, "servers"); servers && servers->is_array()) {
      for (const base::json& server : *servers) {
        const std::string* detour = json_text(server, "detour");
        if (detour != nullptr && !known.contains(*detour)) {
          return base::fail(invalid(std::string(kMsgDetourUnknown) + *detour, kHintInconsistent));
        }
      }
    }
  }

  bool has_node = false;
  for (const base::json& outbound : *outbounds) {
    if (is_node(outbound)) {
      has_node = true;
      break;
    }
  }
  if (!has_node && config.contains("dns")) {
    return base::fail(invalid(std::string(kMsgNoNodesButDns), kHintNoNodesButDns));
  }
  return {};
}

bool is_node(const base::json& outbound) {
  const std::string* type = json_text(outbound, "type");
  return type != nullptr && json_text(outbound, "tag") != nullptr && !is_non_node_type(*type);
}

std::vector<models::NodeBrief> nodes_of(const base::json& config) {
  std::vector<models::NodeBrief> nodes;
  const base::json* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return nodes;
  for (const base::json& outbound : *outbounds) {
    if (is_node(outbound)) {
      nodes.push_back(models::NodeBrief{*json_text(outbound, "tag"), *json_text(outbound, "type")});
    }
  }
  return nodes;
}

std::optional<std::string> direct_tag(const base::json& config) {
  const base::json* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
  for (const base::json& outbound : *outbounds) {
    if (json_text_is(outbound, "type", kTypeDirect)) {
      if (const std::string* tag = json_text(outbound, "tag")) return *tag;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> proxy_tag(const base::json& config) {
  const base::json* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;

  const base::json* route = json_member(config, "route");
  if (const std::string* final_tag = route ? json_text(*route, "final") : nullptr) {
    for (const base::json& outbound : *outbounds) {
      if (!json_text_is(outbound, "tag", *final_tag)) continue;
      const std::string* type = json_text(outbound, "type");
      if (type != nullptr && *type != kTypeDns && *type != kTypeBlock && *type != kTypeDirect) {
        return *final_tag;
      }
      break;
    }
  }

  for (const base::json& outbound : *outbounds) {
    if (json_text_is(outbound, "type", kTypeSelector)) {
      if (const std::string* tag = json_text(outbound, "tag")) return *tag;
      break;
    }
  }

  for (const base::json& outbound : *outbounds) {
    const std::string* type = json_text(outbound, "type");
    if (type == nullptr || is_non_node_type(*type)) continue;
    if (const std::string* tag = json_text(outbound, "tag")) return *tag;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> default_node(const base::json& config) {
  const base::json* outbounds = json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
  const std::unordered_set<std::string_view> nodes = node_tags(*outbounds);
  if (nodes.empty()) return std::nullopt;

  if (std::optional<std::string> selector = connection::selector_of(config)) {
    for (const base::json& outbound : *outbounds) {
      if (!json_text_is(outbound, "tag", *selector)) continue;
      if (const std::string* fallback = json_text(outbound, "default");
          fallback != nullptr && nodes.contains(*fallback)) {
        return *fallback;
      }
      if (const base::json* members = json_member(outbound, "outbounds");
          members != nullptr && members->is_array()) {
        for (const base::json& member : *members) {
          if (member.is_string() && nodes.contains(member.get_ref<const std::string&>())) {
            return member.get<std::string>();
          }
        }
      }
      break;
    }
  }

  const base::json* route = json_member(config, "route");
  if (const std::string* final_tag = route ? json_text(*route, "final") : nullptr;
      final_tag != nullptr && nodes.contains(*final_tag)) {
    return *final_tag;
  }
  for (const base::json& outbound : *outbounds) {
    if (is_node(outbound)) return *json_text(outbound, "tag");
  }
  return std::nullopt;
}

}  // namespace zorv_cli_lib::assemble

namespace zorv_cli_lib::connection {

std::optional<std::string> selector_of(const base::json& config) {
  using assemble::kTypeSelector;
  const base::json* outbounds = assemble::json_member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;

  const base::json* route = assemble::json_member(config, "route");
  if (const std::string* final_tag = route ? assemble::json_text(*route, "final") : nullptr) {
    for (const base::json& outbound : *outbounds) {
      if (assemble::json_text_is(outbound, "tag", *final_tag) &&
          assemble::json_text_is(outbound, "type", kTypeSelector)) {
        return *final_tag;
      }
    }
  }
  for (const base::json& outbound : *outbounds) {
    if (assemble::json_text_is(outbound, "type", kTypeSelector)) {
      if (const std::string* tag = assemble::json_text(outbound, "tag")) return *tag;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zorv_cli_lib::connection
