/*
 * Turns failure codes, tunnel error kinds and refresh refusals into the fixed codes and Chinese
 * texts shown to a user. Tunnel errors are looked up by enum value in one table, and refresh
 * refusals go through a chain of exact string comparisons with a general answer at the end.
 * Free-form codes are checked against a fixed list, so an unlisted code cannot get through. Apart
 * from the approval message, results are views of string literals, so they stay valid for the
 * whole run.
 */
#include "app/connection/failure.h"

#include <fmt/format.h>

#include <array>

#include "tun/identity.h"

namespace zorv_cli_lib::connection {

using zorv_tun::backend::TunErrorCode;

namespace {

constexpr std::string_view kTunError = "TUN_ERROR";

// The codes a failed state may carry as they are. The first 26 are the engine's own; the
// configuration steps (parse, assembly, restriction) add "NO_NODES" and "INTERNAL", which
// are kept rather than shown as a tunnel error.
constexpr std::array<std::string_view, 29> kFixedCodes = {
    "BAD_REQUEST",       "BUSY",
    "CONFIG_FORBIDDEN",  "CONFIG_INVALID",
    "CONFIG_TOO_LARGE",  "HELPER_INSTALL_FAILED",
    "HELPER_MISSING",    "HELPER_UNAVAILABLE",
    "NODE_UNREACHABLE",  "NOT_RUNNING",
    "NO_SELECTOR",       "PORT_UNAVAILABLE",
    "PROXY_CONFLICT",    "PROXY_RESTORE_FAILED",
    "PROXY_SET_FAILED",  "PROXY_START_FAILED",
    "PROXY_STOP_FAILED", "READY_TIMEOUT",
    "RULE_SET_MISSING",  "RULE_SET_UNSUPPORTED",
    "RUNTIME_MISSING",   "SWITCH_FAILED",
    "TUN_DENIED",        "TUN_EXITED",
    "TUN_START_FAILED",  "UNSUPPORTED",
    "NO_NODES",          "INTERNAL",
    kTunError,
};

struct TunTexts {
  std::string_view code;
  std::string_view reason;
  std::string_view hint;
};

// Each of these texts is used in more than one place below, so the same cause reads the same
// whether it comes from the table or from a refresh refusal.
constexpr std::string_view kConfigRejected = "这条配置被后台助手拒绝了。";
constexpr std::string_view kReexport = "回主客户端重新导出一份配置，再导入一次。";
constexpr std::string_view kIncomplete = "随包的运行时或规则缺失，安装包不完整。";
constexpr std::string_view kReinstallFull = "重新安装完整安装包。";
constexpr std::string_view kRetryRestartApp = "先重试一次；反复出现就重启应用再连。";
constexpr std::string_view kReinstallReboot = "重新安装完整安装包；仍然不行就重启一次系统。";
constexpr std::string_view kReinstallAppReboot = "重新安装应用；仍然不行就重启一次系统。";
constexpr std::string_view kNotAllowedReason = "后台助手还没有被系统允许。";
constexpr std::string_view kAllowHint =
    "到「系统设置 → 通用 → 登录项」里允许本应用的后台项，然后再连一次。";

// Rows are found by position, so their order and number must follow TunErrorCode exactly; a row
// inserted in the wrong place shifts every later text. Six rows share kTunError as their code, so
// the code alone does not tell a timeout from a cancelled connect; the reason and hint do.
constexpr std::array<TunTexts, 17> kTunTexts = {{
    {"BAD_REQUEST", kConfigRejected, kReexport},
    {"CONFIG_TOO_LARGE", kConfigRejected, kReexport},
    {"CONFIG_INVALID", kConfigRejected, kReexport},
    {"CONFIG_FORBIDDEN", kConfigRejected, kReexport},
    {"RULE_SET_MISSING", kIncomplete, kReinstallFull},
    {"RUNTIME_MISSING", kIncomplete, kReinstallFull},
    {"TUN_START_FAILED", "隧道没有启动成功：内核未就绪，或后台组件启动较慢 / 被另一个应用占用。",
     "先重试一次；后台组件启动较慢或被另一个应用占用时，重试即可。反复失败再换一个节点。"},
    {kTunError, "后台助手返回了意外的结果。", kRetryRestartApp},
    {"TUN_DENIED", kNotAllowedReason, kAllowHint},
    {"HELPER_MISSING", "系统里找不到可用的后台助手。", kReinstallAppReboot},
    {"HELPER_INSTALL_FAILED", "后台助手没有安装成功，这是安装或签名问题，不是网络问题。",
     kReinstallReboot},
    {"HELPER_UNAVAILABLE", "后台助手的注册与系统状态不一致，已尝试修复。", kReinstallAppReboot},
    {kTunError, "后台助手没有在限定时间内回复。", kRetryRestartApp},
    {kTunError, "后台助手的身份校验没有通过，请重新安装应用。", kReinstallReboot},
    {kTunError, "和后台助手的连接中断了。", kRetryRestartApp},
    {kTunError, "这个平台还不能接管全部流量。", "这份配置在这个平台上不能接管全部流量。"},
    {kTunError, "这次连接已经结束了。", "这次连接已经结束了；要连的话再点一次。"},
}};

// The index is not checked, so `kind` must be a real enumerator; a value of 17 or more would read
// past the table.
const TunTexts& texts_of(TunErrorCode kind) { return kTunTexts[static_cast<std::size_t>(kind)]; }

constexpr std::string_view kHelperMissing = "HELPER_MISSING";

}  // namespace

std::string_view code_static(std::string_view code) {
  for (std::string_view fixed : kFixedCodes) {
    // Returns the table's own view, not the argument, so the result outlives a temporary string
    // passed in as `code`.
    if (fixed == code) return fixed;
  }
  return kTunError;
}

std::string_view tun_code(TunErrorCode kind) { return texts_of(kind).code; }
std::string_view user_reason(TunErrorCode kind) { return texts_of(kind).reason; }
std::string_view hint_for(TunErrorCode kind) { return texts_of(kind).hint; }

RefreshTexts refresh_texts(std::string_view kind) {
  // The members are filled by position: the second is message_override, and an empty one keeps the
  // caller's message.
  if (kind == "tun_denied") return {"TUN_DENIED", {}, kNotAllowedReason, kAllowHint};
  if (kind == "dev_unbundled") {
    return {kHelperMissing,
            {},
            "当前进程不是打包后的应用。",
            "用打包后的应用运行；开发进程系统不认后台助手。"};
  }
  if (kind == "helper_busy")
    return {kHelperMissing, {}, "后台组件正在准备。", "过几秒再连接一次。"};
  if (kind == "helper_file_invalid") {
    return {kHelperMissing, {}, "后台组件文件没有通过验签。", kReinstallFull};
  }
  if (kind == "helper_start_failed") {
    return {"HELPER_INSTALL_FAILED",
            {},
            "后台组件换新后没有启动起来。",
            "重新连接一次；仍然不行就重启系统或重新安装应用。"};
  }
  // The one kind that replaces the refusal's own message.
  if (kind == "helper_admin_cancelled") {
    return {kHelperMissing, "这次没有授权换新后台组件。",
            "进程内只会请求一次管理员授权，取消后不会再次弹窗。",
            "重启应用后再连接，并在系统弹窗里允许换新后台组件。"};
  }
  // Any unlisted kind ends here, including one that differs only in letter case.
  return {kHelperMissing, {}, "后台组件需要先换新。", "重新连接一次；仍然不行就重新安装应用。"};
}

// Returns an owned string because the display name is put in at the time of the call.
std::string approval_message() {
  return fmt::format("请在「系统设置 › 登录项与扩展」允许 {} 的后台助手，然后回来点连接",
                     zorv_tun::identity::app_display_name());
}

}  // namespace zorv_cli_lib::connection
