// `ProxyController`: the application's single owner of the macOS system proxy. It applies
// the settings under a lease (backup on disk, lock held, guard started first), restores them
// on disable, cleans up after an earlier run and spots a foreign local proxy. Built once by
// the shell and shared with the connection manager; every operation blocks on networksetup
// and runs on the blocking pool. `enable` and `disable` serialise on the controller's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sysproxy/backend.h"
#include "sysproxy/lease.h"

namespace zorv_cli_lib::proxy {

class ProxyController {
 public:
  // Starts the proxy guard agent; an error text is logged, never returned by `enable`.
  using GuardLauncher = std::function<ProxyResult<void>()>;

  // `data_dir` is the per-user ".zorv-cli" folder; nothing is created until first needed.
  // The launcher defaults to `guard_launch::ensure_running` on the real clock.
  static std::shared_ptr<ProxyController> with_backend(std::filesystem::path data_dir,
                                                       std::unique_ptr<ProxyBackend> backend,
                                                       GuardLauncher launcher = {});

  ProxyController(std::filesystem::path data_dir, std::unique_ptr<ProxyBackend> backend,
                  GuardLauncher launcher);
  ProxyController(const ProxyController&) = delete;
  ProxyController& operator=(const ProxyController&) = delete;

  // Points every enabled service at 127.0.0.1:`port` after writing the lease and taking its
  // lock; on a failed apply the backup is put back and the lease removed, or kept for a later
  // recovery when the backup could not be put back.
  ProxyResult<void> enable(std::uint16_t port);
  // Restores from the lease and releases the lock; a failure keeps the lock for a retry.
  ProxyResult<void> disable();
  ProxyResult<void> recover_stale();
  // `recover_stale`, with a failure only logged.
  void recover_on_startup();
  std::optional<std::string> applied_endpoint();
  // The current system proxy endpoint when another local proxy program owns it.
  std::optional<std::string> conflicting_owner();

  const std::filesystem::path& data_dir() const { return m_data_dir; }
  std::filesystem::path lease_path() const { return m_data_dir / lease::kLeaseFile; }
  std::filesystem::path lock_path() const { return m_data_dir / lease::kLockFile; }

 private:
  enum class LockHeld { kNo, kYes };
  ProxyResult<void> recover_inner(LockHeld held);

  std::filesystem::path m_data_dir;
  std::unique_ptr<ProxyBackend> m_backend;
  GuardLauncher m_launcher;
  std::mutex m_mutex;
  std::optional<lease::FileLock> m_lock;  // guarded by m_mutex
};

}  // namespace zorv_cli_lib::proxy
