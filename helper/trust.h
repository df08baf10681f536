// Trust checks of the privileged helper: before it trusts a folder, an executable or an
// archive that other users may reach, it checks type, owner, permission bits and, where a
// digest is known, content, never following a symbolic link. Pure queries that change
// nothing; any thread. Paths are this machine's paths; texts show them in their macOS form.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorv_tun::trust {

struct TrustError {
  enum class Kind {
    kNotFound,
    kNotDir,
    kSymlink,
    kOwner,
    kGroupOtherWritable,
    kNotFile,
    kMode,
    kHash,
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string text;  // the display text

  static TrustError not_found(const std::filesystem::path& path);
  static TrustError not_dir(const std::filesystem::path& path);
  static TrustError symlink(const std::filesystem::path& path);
  static TrustError owner(std::uint32_t actual, std::uint32_t expected,
                          const std::filesystem::path& path);
  static TrustError group_other_writable(const std::filesystem::path& path);
  static TrustError not_file(const std::filesystem::path& path);
  static TrustError mode(std::uint32_t actual, std::uint32_t expected,
                         const std::filesystem::path& path);
  static TrustError hash(const std::filesystem::path& path);
  static TrustError other(std::string text);
};

template <typename T>
using Result = base::Result<T, TrustError>;

// A path as shown in texts: its macOS form, invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

// Metadata without following a final symbolic link.
Result<struct stat> lstat(const std::filesystem::path& path);

// A real folder (not a link) not writable by group or others; the owner is not examined.
Result<void> verify_plain_dir(const std::filesystem::path& path);

// Every folder from `root` down to `path`, both included, is a real folder owned by `uid`
// and not writable by group or others.
Result<void> verify_chain_from(const std::filesystem::path& root, const std::filesystem::path& path,
                               std::uint32_t uid);

// A regular file (not a link) owned by `uid` with exactly the permission bits `bits` (low nine
// bits) and, when given, the content of that digest.
Result<void> verify_file(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t bits,
                         std::optional<std::string_view> digest);

// SHA-256 of `bytes` equals `expected` (ASCII capitals in `expected` accepted).
bool hash_matches(std::string_view bytes, std::string_view expected);

// Exactly 64 hexadecimal digits, either case.
bool is_full_sha256(std::string_view text);

// The bundle, its "Contents" and "Contents/Resources" are plain folders, and the bundle's
// canonical path lies below the canonical `root`.
Result<void> verify_bundle(const std::filesystem::path& app, const std::filesystem::path& root);

// `path` starts with `prefix`, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace zorv_tun::trust
