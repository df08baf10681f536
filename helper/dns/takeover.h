// The DNS takeover: points the primary network service's DNS at the helper's targets after
// taking a snapshot of what was there (kept in memory and on disk, saved_file.h), confirms the
// write by reading it back, and reports the outcome as a `DnsHijack`. The snapshot lives in one
// process-wide slot guarded by the snapshot lock, which the restore (restore.h) takes too; the
// takeover runs on the thread of the start request and holds that lock for the whole of each
// attempt.
#pragma once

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

inline constexpr std::string_view kNoTargets = "没有可写入的 DNS 地址";
inline constexpr std::string_view kReadBackMissing = "写入后回读服务级 DNS 不含 {}，按失败处理";

// Takes over the primary service's DNS with `targets`, retrying once after 400 ms.
DnsHijack activate_with_targets(const std::vector<std::string>& targets);

// Whether the primary service's DNS servers currently hold `target`.
TextResult<bool> target_still_applied(std::string_view target);

// The peer address of the tunnel's /30 (the tunnel address with its last part set to 2),
// computed once; never taken for a setting of the user's.
const std::string& legacy_peer_address();

// The address after the first tunnel inbound's address in a stored configuration, or nothing
// when the file cannot be read or does not have one.
std::optional<std::string> legacy_peer_from_config(const std::filesystem::path& path);

}  // namespace zorv_tun::helper::macos::dns
