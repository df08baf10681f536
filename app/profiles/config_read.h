// The reading side of a profile's proxy-core configuration: parse the stored text, check that
// every outbound it refers to exists, list its nodes, and find the outbounds the rest of the
// system needs by role. Plain functions over a JSON value: they never change their input,
// keep no state and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/error.h"
#include "app/profiles/models.h"
#include "base/json.h"
#include "base/lean_json.h"

namespace zorv_cli_lib::assemble {

// The configuration's error texts.
inline constexpr std::string_view kCodeConfigInvalid = "CONFIG_INVALID";
inline constexpr std::string_view kMsgNotJson = "配置不是合法 JSON：";
inline constexpr std::string_view kMsgNotObject = "配置必须是一个 JSON 对象";
inline constexpr std::string_view kMsgNoOutbounds = "配置里没有 outbounds";
inline constexpr std::string_view kMsgFinalUnknown = "route.final 指向了不存在的出站：";
inline constexpr std::string_view kMsgRuleUnknown = "route.rules 指向了不存在的出站：";
inline constexpr std::string_view kMsgDetourUnknown = "DNS 的 detour 指向了不存在的出站：";
inline constexpr std::string_view kMsgNoNodesButDns = "没有可用节点，但配置里带了 DNS";
inline constexpr std::string_view kHintReimport = "重新导入一份 sing-box 配置。";
inline constexpr std::string_view kHintInconsistent =
    "这份配置在服务端就已经不一致，联系支持或重新导出。";
inline constexpr std::string_view kHintNoNodesButDns = "回主客户端确认账户下还有可用服务器。";

// Outbound types that are not nodes.
inline constexpr std::string_view kTypeDns = "dns";
inline constexpr std::string_view kTypeBlock = "block";
inline constexpr std::string_view kTypeDirect = "direct";
inline constexpr std::string_view kTypeUrltest = "urltest";
inline constexpr std::string_view kTypeSelector = "selector";

// The raw text as a JSON object (strict JSON; a repeated key keeps its last value).
AppResult<base::json> parse(std::string_view text);
// The same, read into the compact tree (for the road from stored text to the core's file):
// the same values accepted and the same errors.
AppResult<base::LeanDoc> parse_doc(std::string text);

// Each reading function below takes either kind of tree and gives the same answer for both.

// Every outbound tag that the route or the DNS servers name exists; "no nodes" with a
// top-level "dns" is refused. The first failure, in that order.
AppResult<void> validate_structure(const base::json& config);
AppResult<void> validate_structure(const base::LeanValue& config);

// True for an outbound that is an object with a text "tag" and a text "type" other than the
// five non-node types (exact, case-sensitive).
bool is_node(const base::json& outbound);
bool is_node(const base::LeanValue& outbound);

// The nodes in the order of "outbounds", duplicates included; empty when there is none.
std::vector<models::NodeBrief> nodes_of(const base::json& config);
std::vector<models::NodeBrief> nodes_of(const base::LeanValue& config);

// The tag of the first outbound of type "direct", when that one has a text tag.
std::optional<std::string> direct_tag(const base::json& config);
std::optional<std::string> direct_tag(const base::LeanValue& config);
// The outbound that carries proxied traffic: the route's final when it names a group or node,
// else the first selector, else the first node.
std::optional<std::string> proxy_tag(const base::json& config);
std::optional<std::string> proxy_tag(const base::LeanValue& config);
// The node selected when the user has chosen none.
std::optional<std::string> default_node(const base::json& config);
std::optional<std::string> default_node(const base::LeanValue& config);

}  // namespace zorv_cli_lib::assemble

namespace zorv_cli_lib::connection {

// The tag of the configuration's selector group: route.final when it names a selector, else
// the first selector's tag (none when that one has no text tag).
std::optional<std::string> selector_of(const base::json& config);
std::optional<std::string> selector_of(const base::LeanValue& config);

}  // namespace zorv_cli_lib::connection
