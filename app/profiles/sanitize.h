// The restricted configuration the privileged helper accepts in TUN mode: no controller, no
// HTTP client definitions, rule sets reduced to their tags, DNS hijack and sniffing first,
// QUIC rejected off the direct route, and only the members this version knows. A plain
// function; any thread.
#pragma once

#include <string_view>

#include "app/common/error.h"
#include "base/json.h"
#include "base/lean_json.h"

namespace zorv_cli_lib::assemble {

inline constexpr std::string_view kCodeConfigForbidden = "CONFIG_FORBIDDEN";
inline constexpr std::string_view kMsgRuleSetWithoutTag = "rule_set 缺少 tag";
inline constexpr std::string_view kHintRuleSetWithoutTag =
    "重新导入配置；反复出现就回主客户端重新导出。";
inline constexpr std::string_view kMsgForbiddenRouteMember = "路由里有这一版客户端还不支持的字段：";
inline constexpr std::string_view kMsgForbiddenTopLevelMember =
    "配置顶层有这一版客户端还不支持的字段：";
inline constexpr std::string_view kHintForbidden = "更新客户端，或回主客户端重新导出配置。";

// Takes over the assembled TUN configuration and returns its restricted form.
AppResult<base::json> sanitize_for_helper(base::json config);
// The same on the compact tree.
AppResult<base::LeanDoc> sanitize_for_helper(base::LeanDoc config);

}  // namespace zorv_cli_lib::assemble
