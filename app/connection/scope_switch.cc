// The live switch of the traffic scope: the running core's scope selector is moved between
// the direct member ("smart") and the proxy member ("global").
#include <fmt/format.h>

#include "app/connection/clash_api.h"
#include "app/connection/manager.h"
#include "app/connection/texts.h"
#include "base/log.h"

namespace zorv_cli_lib::connection {

namespace {

// scope_error puts these codes in the AppError's first field, next to the text for the user. A
// failed PUT, a failed read-back and a switch without effect share SWITCH_FAILED and differ only
// in message.
constexpr std::string_view kCodeScopeUnsupported = "SCOPE_UNSUPPORTED";
constexpr std::string_view kCodeNotRunning = "NOT_RUNNING";
constexpr std::string_view kCodeSwitchFailed = "SWITCH_FAILED";
constexpr std::string_view kScopeUnsupportedMsg = "这套配置不能切换流量范围";
constexpr std::string_view kScopeUnsupportedHint = "保持智能模式即可。";
constexpr std::string_view kScopeNotRunningMsg = "隧道没有在运行，无法切换流量范围";
constexpr std::string_view kScopePutFailedMsg = "切换流量范围失败：{}";
constexpr std::string_view kScopeReadBackMsg = "切换后读不回来：{}";
constexpr std::string_view kScopeNoEffectMsg = "切换流量范围没有生效";
constexpr std::string_view kScopeRetryHint = "重试一次；仍然不行就断开重连。";
constexpr std::string_view kScopeSwitchedLog = "切换流量范围 -> {}";

// Leaves the third AppError field empty. The hint may be omitted and is then an empty string.
AppError scope_error(std::string_view code, std::string message, std::string_view hint = {}) {
  return AppError{code, std::move(message), {}, std::string(hint)};
}

}  // namespace

// Returns the current snapshot on success, and also when the connection is no longer up, so a lost
// connection is not reported as an error here.
AppResult<ConnectionSnapshot> ConnectionManager::switch_scope(TrafficScope scope) {
  base::AsyncLock::Guard guard = m_op_lock.lock();
  std::optional<ScopePlan> plan;
  {
    std::lock_guard lock(m_inner_mutex);
    // The connection may have ended while this waited for the lock.
    if (!std::holds_alternative<Connected>(m_inner.state)) {
      guard.release();
      return snapshot();
    }
    // Copied out so that the controller requests below run without m_inner_mutex. The references
    // to the group and target tags point into this local copy.
    plan = m_inner.scope_plan;
  }
  if (!plan || !plan->scope_tag || !plan->direct || !plan->proxy) {
    return base::fail(scope_error(kCodeScopeUnsupported, std::string(kScopeUnsupportedMsg),
                                  kScopeUnsupportedHint));
  }
  const std::string& group = *plan->scope_tag;
  const std::string& target = scope == TrafficScope::kGlobal ? *plan->proxy : *plan->direct;
  auto api = clash_api();
  if (!api) return base::fail(scope_error(kCodeNotRunning, std::string(kScopeNotRunningMsg)));

  std::optional<std::string> before;
  // A failed read does not stop the switch; it only means there is no selection to put back later.
  if (auto current = clash_get_selector(m_http, api->address, api->secret, group)) {
    before = *current;
  }
  if (auto put = clash_put_selector(m_http, api->address, api->secret, group, target); !put) {
    return base::fail(scope_error(kCodeSwitchFailed, fmt::format(kScopePutFailedMsg, put.error()),
                                  kScopeRetryHint));
  }
  // An accepted PUT is not taken as proof: the selector is read again and success needs the exact
  // target tag.
  auto after = clash_get_selector(m_http, api->address, api->secret, group);
  if (!after) {
    return base::fail(
        scope_error(kCodeSwitchFailed, fmt::format(kScopeReadBackMsg, after.error())));
  }
  if (*after == target) {
    base::log::info(texts::kTarget, kScopeSwitchedLog, models::log_name(scope));
    // Released first, so the snapshot is taken without the operation lock.
    guard.release();
    return snapshot();
  }
  // The selector answered with some member other than the target, so the earlier selection is put
  // back if it was read. The result is dropped because the caller gets the no-effect error either
  // way.
  if (before) (void)clash_put_selector(m_http, api->address, api->secret, group, *before);
  return base::fail(
      scope_error(kCodeSwitchFailed, std::string(kScopeNoEffectMsg), kScopeRetryHint));
}

}  // namespace zorv_cli_lib::connection
