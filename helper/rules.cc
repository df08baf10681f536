/*
 * Takes a rule archive from a folder to checked files on disk. `rules_archive_in` finds
 * candidates, `read_archive` loads one under a size cap, `unpack_archive` streams it through zstd
 * and libarchive into a target folder, and `verify_staged_rules` then holds the unpacked files
 * against their manifest and returns its version. Verification reads from disk, so it has to
 * follow unpacking. Failures come back as results whose Chinese text says which step refused.
 */
#include "helper/rules.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "helper/trust.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;
using protocol::ProtocolError;

namespace {

constexpr std::string_view kPrefix = "zorv-rules-";
constexpr std::string_view kSuffix = ".tar.zst";

// Feeds libarchive with the zstd-decoded archive, one decoder output buffer at a time.
struct ZstdSource {
  // A view of the caller's bytes, which must outlive the unpacking.
  std::string_view input;
  // Borrowed; `stream_owner` in `unpack_archive` frees it.
  ZSTD_DStream* stream = nullptr;
  // Its `pos` carries the progress through the input from one callback to the next.
  ZSTD_inBuffer in{};
  // Reused by each callback, so a block handed to libarchive holds good until the next read.
  std::vector<char> out;
  // Non-empty once decoding has failed; `unpack_archive` then reports it in preference to
  // libarchive's own text.
  std::string error;
  bool finished = false;
};

// Follows libarchive's read contract: a positive count of bytes at `*buffer`, 0 for the end, -1
// for failure.
la_ssize_t zstd_read(struct archive* a, void* data, const void** buffer) {
  auto* source = static_cast<ZstdSource*>(data);
  // The decoder may consume input without producing output. Returning 0 then would tell libarchive
  // that the archive had ended, so the loop continues until there are bytes to hand over.
  while (!source->finished) {
    ZSTD_outBuffer out{source->out.data(), source->out.size(), 0};
    const std::size_t result = ZSTD_decompressStream(source->stream, &out, &source->in);
    if (ZSTD_isError(result)) {
      source->error = fmt::format("解压失败：{}", ZSTD_getErrorName(result));
      archive_set_error(a, EINVAL, "%s", source->error.c_str());
      return -1;
    }
    if (source->in.pos >= source->in.size && out.pos == 0) {
      if (result != 0) {
        source->error = "解压失败：数据不完整";
        archive_set_error(a, EINVAL, "%s", source->error.c_str());
        return -1;
      }
      source->finished = true;
      break;
    }
    if (out.pos > 0) {
      *buffer = source->out.data();
      return static_cast<la_ssize_t>(out.pos);
    }
  }
  return 0;
}

// Compares whole path components: `a/../b` is refused, while `a..b` and `sub/a.srs` pass.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// A missing member and one that is not a string both give an empty text, so callers need a single
// check.
std::string text_member(const base::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

ProtocolError rules_unavailable(std::string_view inner) {
  return ProtocolError::make(protocol::kRuleSetMissing, fmt::format("规则数据不可用：{}", inner));
}

base::Result<std::vector<fs::path>> rules_archive_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Looks at the name alone. A folder named like an archive is listed too, and `read_archive`
    // refuses it later.
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) found.push_back(entry.path());
  }
  // A folder that cannot be opened makes the loop run zero times, so this check separates it from
  // a folder without archives, which yields an empty list.
  if (ec) return base::fail(base::Error::from_errno(ec.value(), "list " + folder.string()));
  // Directory order is unspecified. The sort is by text, so `zorv-rules-10.tar.zst` comes before
  // `zorv-rules-9.tar.zst`.
  std::sort(found.begin(), found.end());
  return found;
}

base::Result<std::string> read_archive(const fs::path& path) {
  // Without `O_NONBLOCK`, opening a FIFO for reading would wait for a writer before its kind could
  // be refused.
  auto file = base::open_regular(path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().refusal == base::FileRefusal::kNotRegular) {
      return base::fail(base::Error::invalid_data("不是普通文件"));
    }
    return base::fail(std::move(file).error().error);
  }
  if (file->size > kMaxArchiveBytes) {
    return base::fail(base::Error::invalid_data(fmt::format("文件过大：{} 字节", file->size)));
  }
  // The size seen at opening can be outdated, so the read is bounded as well; a file that grows
  // past the cap meanwhile gets its own message.
  auto data = base::read_fd_limited(file->fd.get(), path, kMaxArchiveBytes);
  if (!data && data.error().kind == base::ErrorKind::kInvalidData) {
    return base::fail(base::Error::invalid_data("文件在读取过程中超过了上限"));
  }
  return data;
}

// Stops at the first bad entry and removes nothing, so entries written before a failure stay in
// `target`.
base::Result<void, std::string> unpack_archive(std::string_view archive_bytes,
                                               const fs::path& target) {
  ZstdSource source;
  source.input = archive_bytes;
  source.in = ZSTD_inBuffer{archive_bytes.data(), archive_bytes.size(), 0};
  source.out.resize(ZSTD_DStreamOutSize());
  source.stream = ZSTD_createDStream();
  if (source.stream == nullptr) return base::fail(std::string("解压失败：无法创建解码器"));
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream_owner(source.stream,
                                                                          &ZSTD_freeDStream);
  if (ZSTD_isError(ZSTD_initDStream(source.stream))) {
    return base::fail(std::string("解压失败：无法初始化解码器"));
  }

  std::error_code ec;
  // Needs an existing folder. Links are resolved up front because the writer refuses to pass
  // through symbolic links, and on macOS `/var` is itself one.
  const fs::path root = fs::canonical(target, ec);
  if (ec) return base::fail(fmt::format("展开归档失败：{}", ec.message()));

  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                       &archive_read_free);
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                        &archive_write_free);
  if (!reader || !writer) return base::fail(std::string("展开归档失败：内存不足"));
  // No libarchive filter is enabled: the zstd layer is decoded by `zstd_read`, and libarchive sees
  // plain tar.
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  // The entries are checked below as well; the writer's own checks are the second fence. The
  // writer gets each name joined to the canonical target folder (the helper never changes its
  // working folder), so ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS would refuse every entry: an
  // absolute name is refused by safe_entry_name before the join, and a link target, the
  // other absolute path the flag covers, is refused with the link.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open(reader.get(), &source, nullptr, &zstd_read, nullptr) != ARCHIVE_OK) {
    // Opening may already pull data through `zstd_read`, so a decoder failure can surface here.
    if (!source.error.empty()) return base::fail(source.error);
    return base::fail(fmt::format("展开归档失败：{}", archive_error_string(reader.get())));
  }

  auto fail_with = [&](std::string_view detail) -> base::Result<void, std::string> {
    if (!source.error.empty()) return base::fail(source.error);
    return base::fail(fmt::format("展开归档失败：{}", detail));
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fail_with(archive_error_string(reader.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name == nullptr ? "" : raw_name;
    const auto type = archive_entry_filetype(entry);
    // An archive made from `.` carries an entry for the folder itself, which already exists as
    // `root`.
    if (name == "./" || name == ".") continue;
    if (!safe_entry_name(name)) return fail_with(fmt::format("不安全的路径：{}", name));
    // A hard link entry may carry data, which the writer would put into the file it names,
    // wherever that is; links of both kinds are refused before anything is written.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return fail_with(fmt::format("不支持的条目类型：{}", name));
    }
    // Must follow the name check, since joining an absolute name would discard `root`.
    archive_entry_set_pathname(entry, (root / name).c_str());
    // Modes stored in the archive are ignored. Folders keep the execute bit so that files can be
    // created inside them.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0700 : 0600);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail_with(archive_error_string(writer.get()));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail_with(archive_error_string(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return fail_with(archive_error_string(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail_with(archive_error_string(writer.get()));
    }
  }
  // Closed explicitly because the owner's deleter would discard the status, and libarchive leaves
  // some folder attributes until this point.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail_with(archive_error_string(writer.get()));
  }
  return {};
}

// Judges the texts alone, without touching the disk. `id` is held to more than `file`: `a..b` is
// refused as an id but passes as a file name, and `file` may contain subfolders.
protocol::Result<void> validate_rule_item(const fs::path& folder, std::string_view id,
                                          std::string_view file) {
  auto bad = [](std::string inner) {
    return base::fail(
        ProtocolError::make(protocol::kRuleSetMissing, fmt::format("规则清单项不合法：{}", inner)));
  };
  if (id.empty() || file.empty()) return bad("id 或 file 为空");
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return bad(fmt::format("id 含路径成分：{}", id));
  }
  const fs::path relative(file);
  // Tested before the join below, where an absolute `file` would replace `folder`.
  if (relative.is_absolute()) return bad(fmt::format("file 是绝对路径：{}", file));
  for (const auto& part : relative) {
    if (part == "..") return bad(fmt::format("file 含 ..：{}", file));
  }
  if (!trust::starts_with_components(folder / relative, folder)) {
    return bad(fmt::format("file 跑出规则目录：{}", file));
  }
  return {};
}

protocol::Result<std::string> verify_staged_rules(const fs::path& folder) {
  auto text = base::read_file(folder / "manifest.json");
  if (!text) {
    return base::fail(rules_unavailable(
        fmt::format("归档里没有 manifest.json：{}", std::strerror(text.error().sys_errno))));
  }
  auto manifest = base::parse_json(*text);
  if (!manifest) {
    return base::fail(
        rules_unavailable(fmt::format("清单不是合法 JSON：{}", manifest.error().message)));
  }
  auto version = manifest->is_object() ? manifest->find("version") : manifest->end();
  if (!manifest->is_object() || version == manifest->end() || !version->is_string()) {
    return base::fail(rules_unavailable("清单缺少 version"));
  }
  auto items = manifest->find("items");
  if (items == manifest->end() || !items->is_array()) {
    return base::fail(rules_unavailable("清单缺少 items"));
  }
  // With no items the loop would check nothing and the version would be returned as if verified.
  if (items->empty()) return base::fail(rules_unavailable("清单是空的"));
  for (const base::json& item : *items) {
    // An item that is not an object yields two empty texts, which `validate_rule_item` refuses.
    const std::string id = item.is_object() ? text_member(item, "id") : "";
    const std::string file = item.is_object() ? text_member(item, "file") : "";
    // Has to precede `read_file`, which opens a path built from the manifest's own text.
    TRY_VOID(validate_rule_item(folder, id, file));
    const std::string digest = text_member(item, "sha256");
    if (!trust::is_full_sha256(digest)) {
      return base::fail(rules_unavailable(fmt::format("{} 的哈希不是完整 sha256", id)));
    }
    auto bytes = base::read_file(folder / file);
    if (!bytes) {
      return base::fail(rules_unavailable(
          fmt::format("读取 {} 失败：{}", file, std::strerror(bytes.error().sys_errno))));
    }
    if (!trust::hash_matches(*bytes, digest)) {
      return base::fail(rules_unavailable(fmt::format("{} 的哈希与清单不符", file)));
    }
  }
  // Reached once each listed item has matched. Files in the folder that the manifest does not list
  // are not examined.
  return version->get<std::string>();
}

}  // namespace zorv_tun::helper::macos
