// One pass of the proxy guard: when the application's lease is on disk but its lock is free,
// decide from the lease and the settings in force whether to put the backup back, do it,
// verify it, write the recovery report and remove the lease unless the restore failed.
// Single-threaded; the lease lock is what keeps a pass and the application apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "guard/report.h"
#include "sysproxy/macos_wire.h"

namespace zorv_cli_proxy_guard::guard {

template <typename T>
using BackendResult = base::Result<T, std::string>;

// The system-proxy operations a pass needs, so that it can run over another back end.
class GuardBackend {
 public:
  virtual ~GuardBackend() = default;
  // Every enabled proxy endpoint of every enabled service, in walk order; the first one is
  // the current endpoint. A pass decides from all of them, not only the first.
  virtual BackendResult<std::vector<std::string>> active_endpoints() = 0;
  // One reading of the settings a pass decides from: every active endpoint, and how many
  // settings a restore would still write (zero once a restore has finished).
  virtual BackendResult<zorv_cli_lib::proxy::macos_wire::Reading> read_for_recovery(
      const base::json& payload, const std::string& lease_endpoint) = 0;
  // Writes back what is not yet back and is ours, as `now` found it (macos_wire::restore).
  virtual BackendResult<void> restore(const base::json& payload, const std::string& lease_endpoint,
                                      const zorv_cli_lib::proxy::macos_wire::Reading& now) = 0;
  virtual std::optional<std::string> original_endpoint(const base::json& payload) = 0;
  // True while a networksetup call that the lease's owner started before it died may still be
  // running, and so may still change a setting after the pass has read it.
  virtual bool owner_calls_running(std::uint32_t owner_pid) = 0;
};

struct CheckOutcome {
  enum class Kind { kNoLease, kBusy, kReport };
  Kind kind = Kind::kNoLease;
  std::optional<RecoveryReport> report;  // for Report
};

enum class Recheck { kSame, kChanged, kGone };

// `clock` paces the wait for the owner's last calls.
CheckOutcome check_once(const std::filesystem::path& data_dir, GuardBackend& backend,
                        base::Clock& clock);
Recheck recheck_lease(const std::filesystem::path& lease_path, const std::string& lease_id);
// Whether the report was written; a failure is logged.
bool write_report(const std::filesystem::path& data_dir, const RecoveryReport& report);

}  // namespace zorv_cli_proxy_guard::guard
