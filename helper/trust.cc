/*
 * Examines files and folders by their metadata and, for files, optionally by digest, and returns
 * the first failed check as a TrustError with a kind and a display text. The checks rest on
 * lstat() here, which reports a link as a link. verify_plain_dir() and verify_chain_from() share
 * one check per folder; verify_bundle() adds the question where the bundle really lies. In these
 * functions the order of the checks decides which error the caller sees.
 */
#include "helper/trust.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sandbox.h"
#include "base/utf8.h"

namespace zorv_tun::trust {

namespace fs = std::filesystem;

std::string display(const fs::path& path) {
  return base::lossy_utf8(base::sandbox::mac_path(path).string());
}

TrustError TrustError::not_found(const fs::path& path) {
  return {Kind::kNotFound, fmt::format("路径不存在：{}", display(path))};
}
TrustError TrustError::not_dir(const fs::path& path) {
  return {Kind::kNotDir, fmt::format("不是目录：{}", display(path))};
}
TrustError TrustError::symlink(const fs::path& path) {
  return {Kind::kSymlink, fmt::format("是软链接，拒绝使用：{}", display(path))};
}
TrustError TrustError::owner(std::uint32_t actual, std::uint32_t expected, const fs::path& path) {
  return {Kind::kOwner,
          fmt::format("属主不对（uid {}，应为 {}）：{}", actual, expected, display(path))};
}
TrustError TrustError::group_other_writable(const fs::path& path) {
  return {Kind::kGroupOtherWritable, fmt::format("group/other 有写权限：{}", display(path))};
}
TrustError TrustError::not_file(const fs::path& path) {
  return {Kind::kNotFile, fmt::format("不是普通文件：{}", display(path))};
}
TrustError TrustError::mode(std::uint32_t actual, std::uint32_t expected, const fs::path& path) {
  // Both modes are printed in octal without a leading zero, so 0775 against 0755 reads "775" and
  // "755".
  return {Kind::kMode,
          fmt::format("权限位不对（{:o}，应为 {:o}）：{}", actual, expected, display(path))};
}
TrustError TrustError::hash(const fs::path& path) {
  return {Kind::kHash, fmt::format("内容哈希不匹配：{}", display(path))};
}
TrustError TrustError::other(std::string text) { return {Kind::kOther, std::move(text)}; }

Result<struct stat> lstat(const fs::path& path) {
  struct stat st {};
  // The leading :: picks the system call; the bare name would be this function.
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, since building the text below may itself change errno.
    const int err = errno;
    // Only a missing entry gets its own kind; other failures, such as a denied search permission,
    // end up as kOther.
    if (err == ENOENT) return base::fail(TrustError::not_found(path));
    return base::fail(TrustError::other(fmt::format("{}: {}", display(path), std::strerror(err))));
  }
  return st;
}

namespace {

// The two write bits together: 0775 & 0022 leaves 0020 and is refused, 0755 & 0022 leaves 0 and
// passes.
constexpr mode_t kGroupOtherWrite = 0022;

// Checks one folder; without a `uid` the owner is left out. The link test comes before the folder
// test, because lstat does not report a link as a folder and it would otherwise be called "not a
// folder".
Result<void> check_dir_entry(const fs::path& path, std::optional<std::uint32_t> uid) {
  struct stat st = TRY(lstat(path));
  if (S_ISLNK(st.st_mode)) return base::fail(TrustError::symlink(path));
  if (!S_ISDIR(st.st_mode)) return base::fail(TrustError::not_dir(path));
  if (uid && st.st_uid != *uid) return base::fail(TrustError::owner(st.st_uid, *uid, path));
  if ((st.st_mode & kGroupOtherWrite) != 0) {
    return base::fail(TrustError::group_other_writable(path));
  }
  return {};
}

// Drops the empty last element that a trailing slash produces, so "/Library/" and "/Library" give
// the same parts. Nothing is resolved; "." and ".." stay as they are.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const auto whole = components(path);
  const auto head = components(prefix);
  // Keeps the loop below within `whole`. Equal paths pass, and so does an empty prefix. Comparing
  // parts rather than characters keeps "/Library2/x" from counting as below "/Library".
  if (head.size() > whole.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i] != head[i]) return false;
  }
  return true;
}

Result<void> verify_plain_dir(const fs::path& path) { return check_dir_entry(path, std::nullopt); }

Result<void> verify_chain_from(const fs::path& root, const fs::path& path, std::uint32_t uid) {
  if (!root.is_absolute() || !path.is_absolute()) {
    return base::fail(
        TrustError::other(fmt::format("必须是绝对路径：{} / {}", display(root), display(path))));
  }
  const auto under =
      TrustError::other(fmt::format("{} 不在 {} 之下", display(path), display(root)));
  // Turns away paths outside the root before the climb, which could not meet the root on its way
  // up.
  if (!starts_with_components(path, root)) return base::fail(under);
  const auto root_parts = components(root);
  std::vector<fs::path> chain;
  fs::path entry = path;
  for (;;) {
    chain.push_back(entry);
    // Compared by parts, so a root written with a trailing slash still ends the climb. For root
    // /Library and path /Library/a/b the chain is b, a, Library.
    if (components(entry) == root_parts) break;
    fs::path parent = entry.parent_path();
    // The parent of "/" is "/" itself; without this exit a climb that missed the root would not
    // end.
    if (parent == entry || parent.empty()) return base::fail(under);
    entry = parent;
  }
  // The chain was collected from the inside out and is checked in reverse, so the outermost bad
  // folder is the one reported.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) TRY_VOID(check_dir_entry(*it, uid));
  return {};
}

Result<void> verify_file(const fs::path& path, std::uint32_t uid, std::uint32_t bits,
                         std::optional<std::string_view> digest) {
  struct stat st = TRY(lstat(path));
  if (S_ISLNK(st.st_mode)) return base::fail(TrustError::symlink(path));
  if (!S_ISREG(st.st_mode)) return base::fail(TrustError::not_file(path));
  if (st.st_uid != uid) return base::fail(TrustError::owner(st.st_uid, uid, path));
  // Bits above the low nine are ignored, so 04755 matches 0755. The rest must be equal: for 0755,
  // a narrower 0700 fails just as 0775 does.
  const std::uint32_t actual = st.st_mode & 0777;
  if (actual != bits) return base::fail(TrustError::mode(actual, bits, path));
  if (digest) {
    // The content is read only after type, owner and mode have passed.
    auto bytes = base::read_file(path);
    if (!bytes) {
      return base::fail(TrustError::other(
          fmt::format("{}: {}", display(path), std::strerror(bytes.error().sys_errno))));
    }
    if (!hash_matches(*bytes, *digest)) return base::fail(TrustError::hash(path));
  }
  return {};
}

// Only `expected` is put into lower case, since the computed digest already is. A text of the
// wrong length is simply unequal.
bool hash_matches(std::string_view bytes, std::string_view expected) {
  std::string lowered(expected);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return base::sha256_hex(bytes) == lowered;
}

bool is_full_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<void> verify_bundle(const fs::path& app, const fs::path& root) {
  // These checks come before canonicalisation, which would resolve a linked bundle and hide the
  // link. Links further up are accepted, as the canonical path settles where they lead.
  TRY_VOID(verify_plain_dir(app));
  TRY_VOID(verify_plain_dir(app / "Contents"));
  TRY_VOID(verify_plain_dir(app / "Contents" / "Resources"));
  std::error_code ec;
  // The error_code form turns a failure into a TrustError instead of an exception.
  const fs::path canonical_app = fs::canonical(app, ec);
  if (ec) {
    return base::fail(TrustError::other(fmt::format("{}: {}", display(app), ec.message())));
  }
  fs::path canonical_root = fs::canonical(root, ec);
  // A root that cannot be resolved is compared as it was given.
  if (ec) canonical_root = root;
  if (!starts_with_components(canonical_app, canonical_root)) {
    return base::fail(TrustError::other(
        fmt::format("App 不在 {} 下：{}", display(root), display(canonical_app))));
  }
  return {};
}

}  // namespace zorv_tun::trust
