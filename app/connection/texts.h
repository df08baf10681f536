// The texts the connection engine shows, logs or publishes, in one place. Compared byte for
// byte in tests.
#pragma once

#include <string_view>

namespace zorv_cli_lib::connection::texts {

// Views over string literals, so a holder may keep one for the whole run without copying. A text
// with `{}` is a template whose slots are filled in order; adding, dropping or swapping one
// changes what its callers must pass.
inline constexpr std::string_view kTarget = "zorv_cli_lib::connection";
// Does not begin with `kTarget`, so a prefix filter on that one leaves these entries out.
inline constexpr std::string_view kWakeTarget = "zorv_cli_lib::wake";

// Bare verbs without punctuation, so they can be put inside a longer line.
inline constexpr std::string_view kStageConnect = "连接";
inline constexpr std::string_view kStageDisconnect = "断开";

// Connect refusals.
inline constexpr std::string_view kShuttingDownMsg = "应用正在退出，不能再发起连接";
// Hints end with a full stop, while short messages such as `kBusyMsg` do not. Under a byte
// comparison even that punctuation counts.
inline constexpr std::string_view kShuttingDownHint = "重新打开应用即可。";
inline constexpr std::string_view kBusyMsg = "上一次连接还没结束";
inline constexpr std::string_view kBusyHint = "等它完成，或者先断开。";

// System-proxy connect.
inline constexpr std::string_view kConflictMsg = "系统代理已被本机另一个代理占用（{}）";
inline constexpr std::string_view kConflictHint = "先关掉那个代理，或改用 Tun 模式。";
// Takes the first and then the last port of the range: 20000 and 20009 give "20000–20009
// 端口段都被占用了". The separator is an en dash, not a hyphen.
inline constexpr std::string_view kMixedPortMsg = "{}–{} 端口段都被占用了";
inline constexpr std::string_view kMixedPortHint = "关掉占用端口的程序后重试。";
inline constexpr std::string_view kClashPortMsg = "找不到可用的控制端口";
inline constexpr std::string_view kClashPortHint = "稍后重试。";
inline constexpr std::string_view kRuntimeMissingMsg = "这次构建没有随包内核";
inline constexpr std::string_view kRuntimeMissingReason = "安装包里缺少 sing-box 运行时";
// Names neither the core nor the rule data, so it suits either one being absent from the package.
inline constexpr std::string_view kReinstallHint = "重新安装完整安装包。";
// Blames the profile's own rules, which reinstalling cannot change, so its hint is to switch mode.
// `kRuleSetMissingMsg` blames the package instead.
inline constexpr std::string_view kRuleSetUnsupportedMsg =
    "这份配置的分流规则不是远程 URL，系统代理模式用不了";
inline constexpr std::string_view kRuleSetUnsupportedHint = "改用 Tun 模式。";
inline constexpr std::string_view kRuleSetMissingMsg = "这次构建没有随包规则数据";
inline constexpr std::string_view kRuleSetMissingReason = "订阅里的分流规则需要本地规则归档";
// The slot comes last so that a cause of any length can follow the fixed part.
inline constexpr std::string_view kStartFailedMsg = "代理内核启动失败：{}";
inline constexpr std::string_view kStartFailedHint = "重试一次；反复出现就改用 Tun 模式。";
inline constexpr std::string_view kCanceledMsg = "连接已取消";
// Quotes the label 「连接」 that the user is told to press; the two must change together.
inline constexpr std::string_view kCanceledHint = "再点一次「连接」即可重连。";
inline constexpr std::string_view kCoreExitedMsg = "内核进程启动后又退出了";
inline constexpr std::string_view kTunExitedMsg = "隧道进程启动后又退出了";
inline constexpr std::string_view kExitedHint = "重试连接；反复出现就换个节点再试。";
// The slot is followed by 秒, so it needs a bare count of seconds: 15 reads "控制口 15 秒内没有响应", while
// a value in milliseconds would claim a far longer wait.
inline constexpr std::string_view kCoreTimeoutMsg = "内核起来了，但控制口 {} 秒内没有响应";
inline constexpr std::string_view kTunTimeoutMsg = "隧道起来了，但控制口 {} 秒内没有响应";
inline constexpr std::string_view kTimeoutHint = "重试一次；仍然不行就换一个节点再试。";
inline constexpr std::string_view kSetFailedMsg = "没能设置系统代理：{}";
inline constexpr std::string_view kSetFailedHint = "确认系统设置允许修改网络代理后重试。";
inline constexpr std::string_view kStartThreadMsg = "启动线程异常：{}";
// Reports an exception in the thread doing the work, as distinct from `kSetFailedMsg`, where
// setting the proxy itself failed.
inline constexpr std::string_view kSetThreadMsg = "设置系统代理线程异常：{}";
inline constexpr std::string_view kStartingLog = "开始连接 profile={}";
// Slots are profile, mode, pid and elapsed time. The "ms" is already in the text, so the last
// value is a plain number of milliseconds.
inline constexpr std::string_view kConnectedLog = "已连接 profile={} mode={} pid={} 耗时={}ms";

// TUN connect.
inline constexpr std::string_view kSerializeMsg = "序列化配置失败：{}";
inline constexpr std::string_view kAuthThreadMsg = "授权检查线程异常：{}";
inline constexpr std::string_view kRefreshThreadMsg = "检查后台组件线程异常：{}";
inline constexpr std::string_view kPreflightDiagLog = "TUN 授权前置诊断：{}";
inline constexpr std::string_view kStartDiagLog = "TUN start 诊断：{}";
// Here the system has not yet allowed the helper, which is a different state from the helper not
// being ready, the subject of `kHelperNotReadyReason`.
inline constexpr std::string_view kNotAllowedReason = "后台助手还没有被系统允许。";
// Carries its own remedy, retry and then reinstall, and so ends as a full sentence, unlike the
// shorter messages.
inline constexpr std::string_view kHelperNotReadyMsg =
    "后台助手还没有就绪，请重试；仍然不行就重新安装应用。";
inline constexpr std::string_view kHelperNotReadyReason = "后台助手还没有就绪。";

// Disconnect.
inline constexpr std::string_view kTunStopHint = "先重试断开；仍然失败就用「重置网络」清掉残留。";
inline constexpr std::string_view kStopThreadMsg = "停止线程异常：{}";
inline constexpr std::string_view kRestoreFailedMsg = "没能还原系统代理：{}";
// Tells the user that traffic still flows through the local port. That is true only while the core
// keeps running, so the wording depends on the proxy being restored before the core is stopped.
inline constexpr std::string_view kRestoreFailedHint = "重试断开；代理仍指向本机端口，流量还能走。";
inline constexpr std::string_view kRestoreThreadMsg = "还原系统代理线程异常：{}";
inline constexpr std::string_view kStopFailedMsg = "代理内核没能停下：{}";
inline constexpr std::string_view kStopFailedHint = "重试断开。";
inline constexpr std::string_view kCoreStopThreadMsg = "停止代理内核线程异常：{}";
inline constexpr std::string_view kDisconnectedLog = "已断开";
inline constexpr std::string_view kDisconnectedProxyLog = "已断开（system proxy）";
// Takes the stage and then the code: `kStageConnect` with "BUSY" gives "连接失败 code=BUSY".
inline constexpr std::string_view kFailedLog = "{}失败 code={}";
inline constexpr std::string_view kTunGoneLog = "后台隧道已被外部停止，连接状态回到未连接";
inline constexpr std::string_view kAdoptLog = "对账：服务端确认隧道在跑，接手已连接状态 pid={}";
// Has a slot for how the backend ended, while `kTunGoneLog` states that the tunnel was stopped
// from outside.
inline constexpr std::string_view kSessionEndedLog = "TUN 后端已退出（{}），连接状态回到未连接";

// Nodes.
inline constexpr std::string_view kNoSelectorMsg = "这套配置里没有可切换的节点组";
// Three distinct outcomes of a switch: the request failed, the selection could not be read back,
// or the switch did not take effect.
inline constexpr std::string_view kSwitchFailedMsg = "切换节点失败：{}";
inline constexpr std::string_view kSwitchReadBackMsg = "切换后读不回来：{}";
inline constexpr std::string_view kSwitchNoEffectMsg = "切换没有生效";
inline constexpr std::string_view kSwitchHint = "重试一次；仍然不行就断开重连。";
inline constexpr std::string_view kNotRunningMsg = "隧道没有在运行，无法切换节点";
inline constexpr std::string_view kUnreachableMsg = "节点连不上，已断开";
inline constexpr std::string_view kUnreachableHint = "换一个节点，或等网络恢复后再试。";
inline constexpr std::string_view kNoControllerText = "控制口不可用";
inline constexpr std::string_view kSwitchLog = "切换节点 tag={}";
// Can fill the slot of `kSwitchLog` in place of a real tag, giving "切换节点 tag=(已隐去)".
inline constexpr std::string_view kHiddenTag = "(已隐去)";
inline constexpr std::string_view kProbeOkLog = "连接探活：节点正常";
inline constexpr std::string_view kProbeSwitchedLog = "连接探活：已切换节点";

// Wake monitor.
inline constexpr std::string_view kWakeUnreachableCode = "WAKE_UNREACHABLE";
// Speaks of every node being unusable after a wake, whereas `kUnreachableMsg` speaks of one node.
// Both say the connection has already been dropped, so they fit only after the disconnect.
inline constexpr std::string_view kWakeUnreachableMsg = "唤醒后所有节点都不可用，已断开";
inline constexpr std::string_view kWakeUnreachableHint = "检查网络或换个节点后再连接。";
inline constexpr std::string_view kWakeStartLog = "唤醒探活：开始";
inline constexpr std::string_view kWakeHealthyLog = "唤醒探活：节点正常";
inline constexpr std::string_view kWakeSwitchedLog = "唤醒探活：已自动切换节点";
// Announces a reconnect attempt, not its success; `kWakeReconnectedLog` is the line that reports
// success.
inline constexpr std::string_view kWakeCoreGoneLog = "唤醒探活：内核已退出，尝试重连";
inline constexpr std::string_view kWakeUnreachableLog =
    "唤醒探活：所有节点都不可用，断开以恢复网络";
inline constexpr std::string_view kWakeReconnectedLog = "唤醒探活：已重连";
// An identifier rather than display text: whoever listens for the event must use the same
// spelling.
inline constexpr std::string_view kActionErrorEvent = "action-error";

}  // namespace zorv_cli_lib::connection::texts
