/*
 * Stores a DNS snapshot as one JSON object and loads it back. Loading goes from open to permission
 * check, bounded read and strict parse, and a failure at any of these steps ends in refused(),
 * which deletes the file and builds the error text. An absent file is kept apart from a bad one:
 * it loads as an empty optional.
 */
#include "helper/dns/saved_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/sandbox.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos::dns {

namespace fs = std::filesystem;

namespace {

// A snapshot is a few hundred bytes; anything much larger is not one.
constexpr std::uint64_t kMaxSavedBytes = 64 * 1024;

// These six keys are the ones from_record asks for. Renaming one on this side alone would make a
// freshly written file fail to load and be deleted at the next read.
base::ordered_json to_record(const SavedDns& saved) {
  base::ordered_json record = base::ordered_json::object();
  record["service"] = saved.service;
  record["targets"] = saved.targets;
  record["servers"] = saved.servers;
  record["search_domains"] = saved.search_domains;
  record["global_servers"] = saved.global_servers;
  record["had_own_servers"] = saved.had_own_servers;
  return record;
}

base::Result<std::vector<std::string>> string_list(const base::Members& members,
                                                   std::string_view name) {
  const base::ordered_json* value = TRY(members.member(name));
  if (!value->is_array()) return base::fail(members.invalid(name, "not an array"));
  std::vector<std::string> list;
  for (const base::ordered_json& item : *value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      return base::fail(members.invalid(name, "not a list of addresses"));
    }
    list.push_back(item.get<std::string>());
  }
  return list;
}

base::Result<SavedDns> from_record(std::string_view text) {
  const base::ordered_json record = TRY(base::parse_json_record(text));
  const base::Members members = TRY(base::Members::of(
      record,
      {"service", "targets", "servers", "search_domains", "global_servers", "had_own_servers"},
      "dns-snapshot"));
  SavedDns saved;
  saved.service = TRY(members.string("service"));
  // The lists may be empty, but a snapshot without a service name does not say which service to
  // restore.
  if (saved.service.empty()) return base::fail(members.invalid("service", "empty"));
  saved.targets = TRY(string_list(members, "targets"));
  saved.servers = TRY(string_list(members, "servers"));
  saved.search_domains = TRY(string_list(members, "search_domains"));
  saved.global_servers = TRY(string_list(members, "global_servers"));
  saved.had_own_servers = TRY(members.boolean("had_own_servers"));
  return saved;
}

// Removes a refused file and says why it was refused.
std::string refused(std::string_view why) {
  (void)remove_saved_file();
  return fmt::format(kSavedFileRefused, why);
}

}  // namespace

fs::path saved_file_path() {
  return base::sandbox::system_path(zorv_tun::identity::installed().support_dir) / "tun" /
         std::string(kSavedFileName);
}

// The "tun" folder has to exist already; without it the write fails and the caller gets the error.
TextResult<void> write_saved_file(const SavedDns& saved) {
  if (auto written =
          zorv_cli_lib::fsutil::write_private(saved_file_path(), to_record(saved).dump(2));
      !written) {
    return base::fail(fmt::format("写入 DNS 快照失败：{}", written.error().message));
  }
  return {};
}

TextResult<void> remove_saved_file() {
  const fs::path path = saved_file_path();
  // unlink takes away a symbolic link itself, so refusing a link leaves its target in place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(fmt::format("删除 DNS 快照失败：{}", std::strerror(errno)));
  }
  return {};
}

TextResult<std::optional<SavedDns>> read_saved_file() {
  const fs::path path = saved_file_path();
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  auto opened = base::open_regular(path, O_RDONLY | O_NONBLOCK,
                                   {.owner = ::geteuid(), .max_size = kMaxSavedBytes});
  if (!opened) {
    const base::OpenRefused& refusal = opened.error();
    // Just a failed open with ENOENT means that there is no snapshot. Other refusals, such as a
    // wrong owner, cost the file its place.
    if (refusal.refusal == base::FileRefusal::kOpen && refusal.error.sys_errno == ENOENT) {
      return std::optional<SavedDns>();
    }
    return base::fail(refused(refusal.error.message));
  }
  // Any group or other bit refuses the file: 0644 & 077 is 044, while 0600 & 077 is 0.
  if ((opened->mode & 077) != 0) {
    return base::fail(refused(fmt::format("权限 {:o} 不是仅属主可读写", opened->mode)));
  }
  // The cap is passed again because a size seen at open says nothing of bytes appended since.
  auto text = base::read_fd_limited(opened->fd.get(), path, kMaxSavedBytes);
  if (!text) return base::fail(refused(text.error().message));
  auto saved = from_record(*text);
  if (!saved) return base::fail(refused(saved.error().message));
  return std::optional<SavedDns>(std::move(*saved));
}

}  // namespace zorv_tun::helper::macos::dns
