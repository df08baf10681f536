/*
 * Settles a proxy lease that is on disk while nobody holds its lock, and turns the result into a
 * recovery report. Control runs from the lock through the lease, one reading of the settings and a
 * decision to an optional restore with verification. The lease file is read again just before
 * acting, so a decision is not applied to a lease that was replaced or removed in the meantime.
 * For a lease that parses, the report goes to disk before the lease is deleted.
 */
#include "guard/guard.h"

#include <fmt/format.h>

#include "base/log.h"
#include "sysproxy/lease.h"
#include "sysproxy/recovery.h"

namespace zorv_cli_proxy_guard::guard {

namespace {

namespace shared_lease = zorv_cli_lib::proxy::lease;
namespace recovery = zorv_cli_lib::proxy::recovery;

constexpr std::string_view kTarget = "zorv_cli_proxy_guard::guard";

constexpr std::string_view kLogLockProbeFailed = "看门狗读取租约锁失败：{}";
constexpr std::string_view kLogCorruptLease = "看门狗读到损坏的租约，交由下次启动恢复：{}";
constexpr std::string_view kLogReportFailed = "看门狗写恢复报告失败（交由下次启动恢复）：{}";
constexpr std::string_view kLogRemoveFailed = "看门狗删除租约失败：{}";

// The first four are prefixes with the cause appended, while the last is a format string whose
// placeholder takes the lease's endpoint.
constexpr std::string_view kErrorUnparsable = "代理租约无法解析：";
constexpr std::string_view kErrorCurrent = "读取系统代理失败：";
constexpr std::string_view kErrorRestore = "还原系统代理失败：";
constexpr std::string_view kErrorVerify = "校验系统代理失败：";
constexpr std::string_view kErrorStillInUse = "还原后 {} 仍被网络服务使用";

// A failed reading gives no endpoint instead of an error, because the value only fills in a report
// that already describes a failure.
std::optional<std::string> current_or_none(GuardBackend& backend) {
  auto active = backend.active_endpoints();
  return active ? recovery::first_endpoint(*active) : std::nullopt;
}

CheckOutcome report_outcome(RecoveryReport report) {
  return CheckOutcome{CheckOutcome::Kind::kReport, std::move(report)};
}

}  // namespace

bool write_report(const std::filesystem::path& data_dir, const RecoveryReport& report) {
  if (auto written = lease::write_report(data_dir / kReportFile, report); !written) {
    base::log::error(kTarget, kLogReportFailed, written.error().message);
    return false;
  }
  return true;
}

// An unreadable file counts as changed, so the pass backs off rather than act on a lease it can no
// longer confirm.
Recheck recheck_lease(const std::filesystem::path& lease_path, const std::string& lease_id) {
  auto read = shared_lease::read_lease(lease_path);
  if (!read) return Recheck::kChanged;
  if (!*read) return Recheck::kGone;
  return (*read)->lease_id == lease_id ? Recheck::kSame : Recheck::kChanged;
}

// Busy covers a failed lock probe, a held lock and a changed lease; in these cases no report is
// written and no setting is touched.
CheckOutcome check_once(const std::filesystem::path& data_dir, GuardBackend& backend,
                        base::Clock& clock) {
  const auto lease_path = data_dir / shared_lease::kLeaseFile;
  if (!shared_lease::exists_no_follow(lease_path)) return {CheckOutcome::Kind::kNoLease, {}};

  // Held for the rest of the pass, so the application cannot take it back meanwhile.
  auto lock = shared_lease::FileLock::try_exclusive(data_dir / shared_lease::kLockFile);
  if (!lock) {
    base::log::warn(kTarget, kLogLockProbeFailed, lock.error().message);
    return {CheckOutcome::Kind::kBusy, {}};
  }
  // An empty value without an error means the lock is held elsewhere, so nothing is logged.
  if (!*lock) return {CheckOutcome::Kind::kBusy, {}};

  auto read = shared_lease::read_lease(lease_path);
  if (!read) {
    const std::string& why = read.error().message;
    base::log::error(kTarget, kLogCorruptLease, why);
    (void)shared_lease::remove_if_exists(lease_path);
    auto report =
        RecoveryReport::make(RecoveryStatus::kFailed, "", current_or_none(backend),
                             std::string(kErrorUnparsable) + why, RecoverySource::kWatchdog);
    write_report(data_dir, report);
    return report_outcome(std::move(report));
  }
  // The lease can vanish between the existence test and taking the lock.
  if (!*read) return {CheckOutcome::Kind::kNoLease, {}};
  // This refers into `read`, which must stay unmodified until the pass ends.
  const shared_lease::ProxyLease& record = **read;

  recovery::wait_for_owner_calls([&] { return backend.owner_calls_running(record.owner.pid); },
                                 clock);

  // The decision and the restore work from one reading: nothing of this system writes the
  // settings in between, as the lock is held and the owner's last calls have landed.
  auto reading = backend.read_for_recovery(record.payload, record.endpoint);
  // Returning here keeps the lease, so its backup remains available to a later attempt.
  if (!reading) {
    auto report = RecoveryReport::make(RecoveryStatus::kFailed, record.endpoint, std::nullopt,
                                       std::string(kErrorCurrent) + reading.error(),
                                       RecoverySource::kWatchdog);
    write_report(data_dir, report);
    return report_outcome(std::move(report));
  }
  const auto current = recovery::first_endpoint(reading->active);
  const auto backup_endpoint = backend.original_endpoint(record.payload);
  const auto decision =
      recovery::decide(reading->active, backup_endpoint, record.endpoint, reading->unfinished);

  // The wait and the reading take time. If the lease read had id "a" and the file now holds "b",
  // the pass ends as busy and the old backup is not written.
  switch (recheck_lease(lease_path, record.lease_id)) {
    case Recheck::kGone:
      return {CheckOutcome::Kind::kNoLease, {}};
    case Recheck::kChanged:
      return {CheckOutcome::Kind::kBusy, {}};
    case Recheck::kSame:
      break;
  }

  // Each case below must fill this in, as it is dereferenced without a test after the switch.
  std::optional<RecoveryReport> report;
  switch (decision.kind) {
    case recovery::Decision::Kind::kAlreadyRestored:
      report = RecoveryReport::make(RecoveryStatus::kAlreadyRestored, record.endpoint, current,
                                    std::nullopt, RecoverySource::kWatchdog);
      break;
    case recovery::Decision::Kind::kLeaveAlone:
      report = RecoveryReport::make(RecoveryStatus::kLeftAlone, record.endpoint, decision.endpoint,
                                    std::nullopt, RecoverySource::kWatchdog);
      break;
    case recovery::Decision::Kind::kRestore: {
      RecoveryStatus status = RecoveryStatus::kRestored;
      std::optional<std::string> error;
      std::optional<std::string> after;
      if (auto restored = backend.restore(record.payload, record.endpoint, *reading); !restored) {
        status = RecoveryStatus::kFailed;
        error = std::string(kErrorRestore) + restored.error();
        // Read afresh, since a failed restore may already have changed some settings.
        after = current_or_none(backend);
      } else if (auto now = backend.active_endpoints(); !now) {
        status = RecoveryStatus::kFailed;
        error = std::string(kErrorVerify) + now.error();
      } else {
        after = recovery::first_endpoint(*now);
        for (const std::string& endpoint : *now) {
          if (endpoint != record.endpoint) continue;
          status = RecoveryStatus::kFailed;
          error = fmt::format(kErrorStillInUse, record.endpoint);
          break;
        }
      }
      report = RecoveryReport::make(status, record.endpoint, std::move(after), std::move(error),
                                    RecoverySource::kWatchdog);
      break;
    }
  }

  const bool written = write_report(data_dir, *report);
  // A failed restore or an unwritten report keeps the lease, so the backup is not lost and the
  // outcome can be settled again.
  if (report->status != RecoveryStatus::kFailed && written) {
    if (auto removed = shared_lease::remove_if_exists(lease_path); !removed) {
      base::log::warn(kTarget, kLogRemoveFailed, removed.error().message);
    }
  }
  return report_outcome(std::move(*report));
}

}  // namespace zorv_cli_proxy_guard::guard
