// The recovery report of the proxy guard ("proxy-recovery-report.json" in ".zorv-cli"):
// what one pass did, for people and support to read; no program reads it back. Plain
// values plus the atomic writer; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "sysproxy/lease.h"

namespace zorv_cli_proxy_guard {

using zorv_cli_lib::proxy::lease::RecoveryStatus;

enum class RecoverySource { kWatchdog, kStartup, kSignal };
// "watchdog", "startup", "signal".
std::string_view source_json(RecoverySource source);

struct RecoveryReport {
  RecoveryStatus status = RecoveryStatus::kFailed;
  std::string endpoint;
  std::optional<std::string> current;
  std::optional<std::string> error;
  std::int64_t at = 0;
  RecoverySource source = RecoverySource::kWatchdog;

  // "at" is now, in milliseconds since the Unix epoch (0 before the epoch).
  static RecoveryReport make(RecoveryStatus status, std::string endpoint,
                             std::optional<std::string> current, std::optional<std::string> error,
                             RecoverySource source);

  // Keys in the order status, endpoint, current, error, at, source.
  base::ordered_json to_json() const;
};

inline constexpr std::string_view kReportFile = "proxy-recovery-report.json";

namespace lease {

// Pretty JSON through ".<name>.tmp-<random hex>" (0600, exclusive, synced) and one rename.
base::Result<void> write_report(const std::filesystem::path& path, const RecoveryReport& report);

}  // namespace lease
}  // namespace zorv_cli_proxy_guard
