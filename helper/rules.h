// The rules archive that the application bundle ships (a zstd-compressed tar with a
// manifest): finding it, unpacking it safely, and checking every file against the manifest.
// The staging itself runs on the Supervisor (supervisor.h). Plain functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper/protocol.h"

namespace zorv_tun::helper::macos {

// The archive may be at most as large as the core executable: 256 MiB.
inline constexpr std::size_t kMaxArchiveBytes = 268435456;

// The files named "zorv-rules-*.tar.zst" in the folder, sorted by name.
base::Result<std::vector<std::filesystem::path>> rules_archive_in(
    const std::filesystem::path& folder);

// Reads the archive without following a symbolic link: a regular file of at most 256 MiB.
base::Result<std::string> read_archive(const std::filesystem::path& path);

// Decodes the zstd stream and unpacks the tar entries (folders and regular files only) below
// `target`, never outside it; a link entry of either kind is refused. The error is the inner text
// ("解压失败：…" or "展开归档失败：…").
base::Result<void, std::string> unpack_archive(std::string_view archive,
                                               const std::filesystem::path& target);

// Checks "manifest.json" of the folder and every file it lists; the manifest's version.
protocol::Result<std::string> verify_staged_rules(const std::filesystem::path& folder);

// An item's id is a plain tag and its file stays inside the folder.
protocol::Result<void> validate_rule_item(const std::filesystem::path& folder, std::string_view id,
                                          std::string_view file);

// "规则数据不可用：{}" with code "rule_set_missing".
protocol::ProtocolError rules_unavailable(std::string_view inner);

}  // namespace zorv_tun::helper::macos
