// What the connection engine holds of the helper updater: one check before a TUN connect
// that the helper is current and usable (restarting a stale helper, which may show an
// administrator prompt). Blocking; called from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv_tun::updater {

// Why a connect cannot use the helper: a user message (Chinese) and a kind such as
// "dev_unbundled", "tun_denied", "helper_missing", "helper_busy", "helper_file_invalid",
// "helper_start_failed", "helper_admin_cancelled", "helper_lease_unavailable".
struct RefreshRefusal {
  std::string message;
  std::string kind;
};

class HelperRefresh {
 public:
  virtual ~HelperRefresh() = default;
  // Nothing when the helper is current and usable.
  virtual std::optional<RefreshRefusal> ensure_current_for_connect() = 0;
};

}  // namespace zorv_tun::updater
