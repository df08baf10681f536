// The proxy lease: while the application has the system proxy pointed at its core it keeps
// "proxy-lease.json" (what it changed and the backup of what was there) and an exclusive
// lock on "proxy-lease.lock" in the per-user folder ".zorv-cli". A lease whose lock is free
// means the application is gone. Shared with the proxy guard; no app-shell dependencies.
// Stateless functions plus the `FileLock` value, which its owner may move between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"

namespace zorv_cli_lib::proxy::lease {

inline constexpr std::string_view kLeaseFile = "proxy-lease.json";
inline constexpr std::string_view kLockFile = "proxy-lease.lock";
inline constexpr std::string_view kPlatformMacos = "macos";
inline constexpr std::uint32_t kSchema = 1;

struct LeaseOwner {
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;
  std::string exe;
  friend bool operator==(const LeaseOwner&, const LeaseOwner&) = default;
};

// The default constructor cannot throw: a null json member is made without allocating, and
// the throw clang-tidy finds behind json's noexcept constructor is never reached for null.
struct ProxyLease {  // NOLINT(bugprone-exception-escape)
  std::uint32_t schema = kSchema;
  std::string lease_id;
  std::string platform;
  std::string endpoint;
  base::json payload;
  LeaseOwner owner;
  std::int64_t created_at = 0;

  // A complete lease for this process, made now. Never fails.
  static ProxyLease make(std::string platform, std::string endpoint, base::json payload);

  friend bool operator==(const ProxyLease&, const ProxyLease&) = default;
};

enum class RecoveryStatus { kRestored, kAlreadyRestored, kLeftAlone, kFailed };
// "Restored", "AlreadyRestored", "LeftAlone", "Failed" (log form).
std::string_view status_name(RecoveryStatus status);
// "restored", "already_restored", "left_alone", "failed" (JSON form).
std::string_view status_json(RecoveryStatus status);

// 32 lower-case hexadecimal digits from the secure random generator.
std::string new_lease_id();

// The file form: pretty JSON, members in record order, no final line break.
base::Result<std::string> serialize(const ProxyLease& lease);
// The reader's rules: every member required, exact types, no repeated keys.
base::Result<ProxyLease> parse(std::string_view text);

// Makes sure `dir` is a folder this user owns that is not a symbolic link, creating it
// (and its parents) when missing, and that it has mode 0700, whether made here or found open
// to others. The lease folder decides what networksetup is told to do, so a folder planted by
// someone else is refused.
base::Result<void> prepare_private_dir(const std::filesystem::path& dir);

base::Result<void> write_lease(const std::filesystem::path& path, const ProxyLease& lease);
// prepare_private_dir on the parent folder, then fsutil::write_private.
base::Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes);
// None when the file does not exist.
base::Result<std::optional<ProxyLease>> read_lease(const std::filesystem::path& path);
base::Result<void> remove_if_exists(const std::filesystem::path& path);
// True when something (even a dangling link) is at `path`.
bool exists_no_follow(const std::filesystem::path& path);

// An exclusive whole-file flock held through one open descriptor; dropping it releases the
// lock. A second descriptor cannot take it, even inside this process.
class FileLock {
 public:
  // None when another descriptor holds the lock.
  static base::Result<std::optional<FileLock>> try_exclusive(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(base::UniqueFd fd) : m_fd(std::move(fd)) {}
  base::UniqueFd m_fd;
};

}  // namespace zorv_cli_lib::proxy::lease
