// One pass of the proxy guard: when the application's lease is on disk but its lock is free,
// decide from the lease and the settings in force whether to put the backup back, do it,
// verify it, write the recovery report and remove the lease unless the restore failed.
// Single-threaded; the lease lock is what keeps a pass and the application apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sysproxy/macos_wire.h"
#include "base/json.h"
#include "guard/report.h"

namespace zorv_cli_proxy_guard::guard {

template <typename T>
using BackendResult = base::Result<T, std::string>;

// The system-proxy operations a pass needs, so that it can run over another back end.
class GuardBackend {
 public:
  virtual ~GuardBackend() = default;
  virtual BackendResult<std::optional<std::string>> current() = 0;
  virtual BackendResult<bool> endpoint_in_use(const std::string& endpoint) = 0;
  virtual BackendResult<void> restore(const base::json& payload) = 0;
  virtual std::optional<std::string> original_endpoint(const base::json& payload) = 0;
};

struct CheckOutcome {
  enum class Kind { NoLease, Busy, Report };
  Kind kind = Kind::NoLease;
  std::optional<RecoveryReport> report;  // for Report
};

enum class Recheck { Same, Changed, Gone };

CheckOutcome check_once(const std::filesystem::path& data_dir, GuardBackend& backend);
Recheck recheck_lease(const std::filesystem::path& lease_path, const std::string& lease_id);
// Whether the report was written; a failure is logged.
bool write_report(const std::filesystem::path& data_dir, const RecoveryReport& report);

}  // namespace zorv_cli_proxy_guard::guard
