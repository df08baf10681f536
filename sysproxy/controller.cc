#include "sysproxy/controller.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text_util.h"
#include "sysproxy/guard_launch.h"
#include "sysproxy/mixed_ports.h"
#include "sysproxy/recovery.h"

namespace zorv_cli_lib::proxy {

namespace text = base::text;

namespace {

constexpr std::string_view kTarget = "zorv_cli_lib::proxy";

constexpr std::string_view kAlreadyEnabled = "系统代理已经在这次连接里打开过";
constexpr std::string_view kOpenLockFailed = "打开代理租约锁失败：{}";
constexpr std::string_view kLockHeldEnable = "另一个实例正持有代理租约";
constexpr std::string_view kWriteLeaseFailed = "写代理租约失败：{}";
constexpr std::string_view kReadLeaseFailed = "读代理租约失败：{}";
constexpr std::string_view kCheckLockFailed = "检查代理租约锁失败：{}";
constexpr std::string_view kLockHeldRecover = "代理租约正被另一个实例持有";
constexpr std::string_view kStillInUse = "还原后 {} 仍被系统代理使用";
constexpr std::string_view kRemoveLeaseFailed = "删除代理租约失败：{}";

constexpr std::string_view kLogLeftAlone = "系统代理已被其他程序改过，保留现状";
constexpr std::string_view kLogClearedStale =
    "清掉 {} 项指向本机代理端口的残留设置（没有对应的租约）";
constexpr std::string_view kLogStartupFailed = "清理上次的系统代理失败：{}";
constexpr std::string_view kLogGuardFailed = "代理看门狗没起来（异常退出时只能等下次启动还原）：{}";
constexpr std::string_view kLogFinished = "系统代理收尾：{}（当前 {}）";

std::string fmt_text(fmt::format_string<std::string_view> format, std::string_view arg) {
  return fmt::vformat(format, fmt::make_format_args(arg));
}

bool is_local_proxy_port(std::uint16_t port) {
  return (port >= 7890 && port <= 7899) || kMixedPorts.contains(port);
}

}  // namespace

std::shared_ptr<ProxyController> ProxyController::with_backend(
    std::filesystem::path data_dir, std::unique_ptr<ProxyBackend> backend, GuardLauncher launcher) {
  return std::make_shared<ProxyController>(std::move(data_dir), std::move(backend),
                                           std::move(launcher));
}

ProxyController::ProxyController(std::filesystem::path data_dir,
                                 std::unique_ptr<ProxyBackend> backend, GuardLauncher launcher)
    : m_data_dir(std::move(data_dir)),
      m_backend(std::move(backend)),
      m_launcher(launcher ? std::move(launcher) : GuardLauncher([] {
        return guard_launch::ensure_running(*base::real_clock());
      })) {}

ProxyResult<void> ProxyController::recover_inner(LockHeld held) {
  const auto lease_file = lease_path();
  if (!lease::exists_no_follow(lease_file)) return {};
  auto read = lease::read_lease(lease_file);
  if (!read) return base::fail(fmt_text(kReadLeaseFailed, read.error().message));
  if (!*read) return {};
  const lease::ProxyLease& record = **read;

  std::optional<lease::FileLock> taken;
  if (held == LockHeld::kNo) {
    auto lock = lease::FileLock::try_exclusive(lock_path());
    if (!lock) return base::fail(fmt_text(kCheckLockFailed, lock.error().message));
    if (!*lock) return base::fail(std::string(kLockHeldRecover));
    taken = std::move(*lock);
    // The lock was free, so the lease's owner is gone; a call it left running must land
    // before the settings are judged.
    recovery::wait_for_owner_calls([&] { return m_backend->owner_calls_running(record.owner.pid); },
                                   *base::real_clock());
  }

  // Every service counts: after a crash part-way through a restore the first one may be back
  // while a later one still points at the lease's endpoint. The restore works from the same
  // reading: nothing of this system writes the settings in between, as the lease is this
  // instance's own or its dead owner's last calls have landed.
  const macos_wire::Reading reading =
      TRY(m_backend->read_for_recovery(record.payload, record.endpoint));
  const auto backup_endpoint = m_backend->original_endpoint(record.payload);
  const auto decision =
      recovery::decide(reading.active, backup_endpoint, record.endpoint, reading.unfinished);
  lease::RecoveryStatus status = lease::RecoveryStatus::kAlreadyRestored;
  // The endpoint in force as the last reading saw it, for the closing log line.
  std::optional<std::string> in_force = recovery::first_endpoint(reading.active);
  switch (decision.kind) {
    case recovery::Decision::Kind::kRestore: {
      TRY_VOID(m_backend->restore(record.payload, record.endpoint, reading));
      const auto active = TRY(m_backend->active_endpoints());
      for (const auto& endpoint : active) {
        if (endpoint == record.endpoint) return base::fail(fmt_text(kStillInUse, record.endpoint));
      }
      in_force = recovery::first_endpoint(active);
      status = lease::RecoveryStatus::kRestored;
      break;
    }
    case recovery::Decision::Kind::kAlreadyRestored:
      status = lease::RecoveryStatus::kAlreadyRestored;
      break;
    case recovery::Decision::Kind::kLeaveAlone:
      base::log::warn(kTarget, "{}", kLogLeftAlone);
      status = lease::RecoveryStatus::kLeftAlone;
      break;
  }

  if (auto removed = lease::remove_if_exists(lease_file); !removed) {
    return base::fail(fmt_text(kRemoveLeaseFailed, removed.error().message));
  }
  taken.reset();

  base::log::info(kTarget, kLogFinished, lease::status_name(status),
                  recovery::debug_form(in_force));
  return {};
}

ProxyResult<void> ProxyController::recover_stale() {
  if (lease::exists_no_follow(lease_path())) return recover_inner(LockHeld::kNo);
  const std::uint32_t cleared = TRY(m_backend->clear_stale_endpoints());
  if (cleared > 0) base::log::warn(kTarget, kLogClearedStale, cleared);
  return {};
}

void ProxyController::recover_on_startup() {
  if (auto result = recover_stale(); !result) {
    base::log::warn(kTarget, kLogStartupFailed, result.error());
  }
}

std::optional<std::string> ProxyController::applied_endpoint() {
  auto read = lease::read_lease(lease_path());
  if (!read || !*read) return std::nullopt;
  return (*read)->endpoint;
}

std::optional<std::string> ProxyController::conflicting_owner() {
  auto current = m_backend->current();
  if (!current || !*current) return std::nullopt;
  const std::string& endpoint = **current;
  if (applied_endpoint() == endpoint) return std::nullopt;
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = text::parse_u16(std::string_view(endpoint).substr(colon + 1));
  if (!port) return std::nullopt;
  const bool local = endpoint.starts_with("127.0.0.1:") || endpoint.starts_with("localhost:");
  if (local && is_local_proxy_port(*port)) return endpoint;
  return std::nullopt;
}

ProxyResult<void> ProxyController::enable(std::uint16_t port) {
  std::lock_guard guard(m_mutex);
  if (m_lock) return base::fail(std::string(kAlreadyEnabled));
  TRY_VOID(recover_stale());
  base::json backup = TRY(m_backend->capture());
  const std::string endpoint = fmt::format("127.0.0.1:{}", port);
  const auto record = lease::ProxyLease::make(std::string(lease::kPlatformMacos), endpoint, backup);

  auto lock = lease::FileLock::try_exclusive(lock_path());
  if (!lock) return base::fail(fmt_text(kOpenLockFailed, lock.error().message));
  if (!*lock) return base::fail(std::string(kLockHeldEnable));
  if (auto written = lease::write_lease(lease_path(), record); !written) {
    return base::fail(fmt_text(kWriteLeaseFailed, written.error().message));
  }

  // The lease with the backup is on disk and the lock is held before the first setting
  // changes, so a crash from here on is always recoverable.
  if (auto launched = m_launcher(); !launched) {
    base::log::warn(kTarget, kLogGuardFailed, launched.error());
  }

  if (auto applied = m_backend->apply(port); !applied) {
    // The lease goes only once the backup is back: when the restore fails too, the lease is
    // the one copy of the user's settings, and with the lock released here the guard or the
    // next start restores from it instead of clearing our endpoint as a leftover.
    if (m_backend->restore(backup, endpoint)) (void)lease::remove_if_exists(lease_path());
    return applied;
  }
  m_lock = std::move(*lock);
  return {};
}

ProxyResult<void> ProxyController::disable() {
  std::lock_guard guard(m_mutex);
  auto result = recover_inner(m_lock ? LockHeld::kYes : LockHeld::kNo);
  if (result) m_lock.reset();
  return result;
}

}  // namespace zorv_cli_lib::proxy
