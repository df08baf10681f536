// The DNS takeover: points the primary network service's DNS at the helper's targets after
// taking a snapshot of what was there (kept in memory and on disk, saved_file.h), confirms the
// write by reading it back, and reports the outcome as a `DnsHijack`. The snapshot lives in one
// process-wide slot guarded by the snapshot lock, which the restore (restore.h) takes too; the
// takeover runs on the thread of the start request and holds that lock for the whole of each
// attempt.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/dns/command.h"

namespace zorv_tun::helper::macos::dns {

// What one service had before the takeover wrote over it.
struct SavedDns {
  std::string service;
  std::vector<std::string> targets;  // what the takeover wrote
  std::vector<std::string> servers;  // the service's own servers, our leftovers removed
  std::vector<std::string> search_domains;
  std::vector<std::string> global_servers;  // the legacy peer removed
  bool had_own_servers = false;
};

// The process-wide snapshot slot. Every reader and writer holds `mutex` for the whole of its
// operation.
struct SavedSlot {
  std::mutex mutex;
  std::optional<SavedDns> saved;
};
SavedSlot& saved_slot();

struct DnsHijack {
  bool applied = false;
  std::optional<std::string> reason;  // why it is not applied

  bool operator==(const DnsHijack&) const = default;
};

// How long the takeover and the restore pause, and how long a restore may spend checking its
// write (a caller's deadline still cuts that short). Tests shorten them; the helper always uses
// the defaults.
struct Limits {
  // Between two reads of a write that does not show yet (at most 15 reads).
  std::chrono::milliseconds read_back_pause = std::chrono::milliseconds(100);
  // Before a takeover's second attempt.
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds(400);
  // For the route probe and the resolution probe after a restore's write.
  std::chrono::milliseconds check = std::chrono::seconds(3);
};

inline constexpr std::string_view kNoTargets = "没有可写入的 DNS 地址";
inline constexpr std::string_view kReadBackMissing = "写入后回读服务级 DNS 不含 {}，按失败处理";

// Takes over the primary service's DNS with `targets`, retrying once after
// `limits.retry_pause`.
DnsHijack activate_with_targets(const std::vector<std::string>& targets, const Limits& limits = {});

// Whether the primary service's DNS servers currently hold `target`.
TextResult<bool> target_still_applied(std::string_view target);

// The peer address of the tunnel's /30 (the tunnel address with its last part set to 2),
// computed once; never taken for a setting of the user's.
const std::string& legacy_peer_address();

// The address after the first tunnel inbound's address in a stored configuration, or nothing
// when the file cannot be read or does not have one.
std::optional<std::string> legacy_peer_from_config(const std::filesystem::path& path);

}  // namespace zorv_tun::helper::macos::dns
