// `ProxyBackend`: the system-proxy operations the controller relies on, and
// `macos::MacProxy`, their one implementation over the networksetup wire. The controller
// owns one backend; every call blocks on child processes and runs off the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sysproxy/macos_wire.h"
#include "sysproxy/mixed_ports.h"
#include "sysproxy/recovery.h"

namespace zorv_cli_lib::proxy {

template <typename T>
using ProxyResult = base::Result<T, std::string>;

class ProxyBackend {
 public:
  virtual ~ProxyBackend() = default;
  virtual ProxyResult<base::json> capture() = 0;
  virtual ProxyResult<void> apply(std::uint16_t port) = 0;
  // Writes back what is not yet back and is ours (macos_wire::restore).
  virtual ProxyResult<void> restore(const base::json& backup,
                                    const std::string& lease_endpoint) = 0;
  // One reading of the settings in force for a recovery: the active endpoints and the
  // settings a restore would still write, which it decides from (macos_wire::read_for_recovery).
  virtual ProxyResult<macos_wire::Reading> read_for_recovery(const base::json& backup,
                                                             const std::string& lease_endpoint) = 0;
  // The restore of a recovery, from the reading it decided on instead of a read of its own.
  virtual ProxyResult<void> restore(const base::json& backup, const std::string& lease_endpoint,
                                    const macos_wire::Reading& now) = 0;
  virtual ProxyResult<std::optional<std::string>> current() = 0;
  virtual ProxyResult<std::vector<std::string>> active_endpoints() = 0;
  virtual std::optional<std::string> original_endpoint(const base::json& backup) = 0;
  virtual ProxyResult<std::uint32_t> clear_stale_endpoints() = 0;
  // Whether a networksetup call that a dead lease owner started may still be running.
  virtual bool owner_calls_running(std::uint32_t owner_pid) = 0;
};

namespace macos {

class MacProxy final : public ProxyBackend {
 public:
  ProxyResult<base::json> capture() override { return macos_wire::capture(); }
  ProxyResult<void> apply(std::uint16_t port) override { return macos_wire::apply(port); }
  ProxyResult<void> restore(const base::json& backup, const std::string& lease_endpoint) override {
    return macos_wire::restore(backup, lease_endpoint);
  }
  ProxyResult<macos_wire::Reading> read_for_recovery(const base::json& backup,
                                                     const std::string& lease_endpoint) override {
    return macos_wire::read_for_recovery(backup, lease_endpoint);
  }
  ProxyResult<void> restore(const base::json& backup, const std::string& lease_endpoint,
                            const macos_wire::Reading& now) override {
    return macos_wire::restore(backup, lease_endpoint, now);
  }
  ProxyResult<std::optional<std::string>> current() override { return macos_wire::current(); }
  ProxyResult<std::vector<std::string>> active_endpoints() override {
    return macos_wire::active_endpoints();
  }
  std::optional<std::string> original_endpoint(const base::json& backup) override {
    return macos_wire::original_endpoint(backup);
  }
  ProxyResult<std::uint32_t> clear_stale_endpoints() override {
    return macos_wire::clear_stale_endpoints(kMixedPorts.first, kMixedPorts.last);
  }
  bool owner_calls_running(std::uint32_t owner_pid) override {
    return recovery::owner_calls_running(owner_pid);
  }
};

}  // namespace macos
}  // namespace zorv_cli_lib::proxy
