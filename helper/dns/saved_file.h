// The DNS snapshot's copy on disk, so that a takeover outlives a crash of the helper: it is
// written before the takeover's first write, removed once a restore has finished, and read at
// the next start, whose restore then takes the same branches as any other. The file is root's
// alone (0600 inside the helper's 0700 "tun" folder). Callers hold the snapshot lock of
// takeover.h, so the file always follows the in-memory slot.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "helper/dns/command.h"
#include "helper/dns/takeover.h"

namespace zorv_tun::helper::macos::dns {

inline constexpr std::string_view kSavedFileName = "dns-snapshot.json";
inline constexpr std::string_view kSavedFileRefused = "DNS 快照文件不可信，已删除：{}";
inline constexpr std::string_view kSavedFileFound =
    "发现上次留下的 DNS 快照（服务 {}），按快照还原";

// "<support folder>/tun/dns-snapshot.json", mapped into the sandbox.
std::filesystem::path saved_file_path();

// Replaces the file atomically (temporary file, sync, rename, folder sync).
TextResult<void> write_saved_file(const SavedDns& saved);

// Removes the file; a missing file is success.
TextResult<void> remove_saved_file();

// The snapshot a crashed helper left behind, or nothing. A file that is not a regular file of
// this process's user with no access for others, or that does not hold a complete snapshot,
// is refused: the error names why, and the file is removed so that no later start trusts it.
TextResult<std::optional<SavedDns>> read_saved_file();

}  // namespace zorv_tun::helper::macos::dns
