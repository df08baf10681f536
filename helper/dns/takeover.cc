#include "helper/dns/takeover.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "helper/dns/diag.h"
#include "helper/dns/restore.h"
#include "helper/dns/saved_file.h"
#include "helper/dns/scutil.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos::dns {

namespace {

constexpr int kReadBacks = 15;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> without(std::vector<std::string> list,
                                 const std::vector<std::string>& removed) {
  std::erase_if(list, [&](const std::string& item) { return contains(removed, item); });
  return list;
}

std::string_view field_before_slash(std::string_view text) {
  return text.substr(0, text.find('/'));
}

// Takes a fresh snapshot of the primary service into `slot`.
TextResult<void> snapshot_into(std::optional<SavedDns>& slot,
                               const std::vector<std::string>& targets) {
  const std::string service = TRY(primary_service_within(std::nullopt));
  const ServiceDns entry = TRY(read_service_dns_within(service, std::nullopt));
  const std::string& peer = legacy_peer_address();
  std::vector<std::string> servers;
  if (entry.present) servers = without(entry.servers, {peer});
  bool had_own_servers = !servers.empty();

  // A takeover that was never undone left our addresses behind: they are not the user's.
  const std::string forwarder(zorv_tun::identity::dns_forwarder_ip());
  if (contains(targets, forwarder) && contains(servers, forwarder)) {
    std::vector<std::string> ours = targets;
    ours.push_back(forwarder);
    servers = without(std::move(servers), ours);
    log_line(fmt::format("忽略上次残留的 DNS（{}）作为原始值", debug_list(targets)));
    if (servers.empty()) had_own_servers = false;
  }
  auto global = global_dns_servers_within(std::nullopt);
  slot = SavedDns{.service = service,
                  .targets = targets,
                  .servers = std::move(servers),
                  .search_domains = entry.search_domains,
                  .global_servers = without(global ? *global : std::vector<std::string>{}, {peer}),
                  .had_own_servers = had_own_servers};
  return {};
}

TextResult<void> read_back(const std::string& service, const std::vector<std::string>& targets,
                           const Limits& limits) {
  for (int read = 0; read < kReadBacks; ++read) {
    const ServiceDns now = TRY(read_service_dns_within(service, std::nullopt));
    if (std::all_of(targets.begin(), targets.end(),
                    [&](const std::string& t) { return contains(now.servers, t); })) {
      return {};
    }
    std::this_thread::sleep_for(limits.read_back_pause);
  }
  return base::fail(fmt::format(kReadBackMissing, debug_list(targets)));
}

TextResult<void> activate_once(const std::vector<std::string>& targets, const Limits& limits) {
  SavedSlot& slot = saved_slot();
  std::lock_guard lock(slot.mutex);

  if (slot.saved) {
    auto primary = primary_service_within(std::nullopt);
    // Another primary service: the old snapshot belongs to a network we no longer write to.
    // It is only here because its restore failed, so that service may still hold our
    // addresses; it is given back now, as nothing else would once the snapshot is replaced.
    if (!primary || *primary != slot.saved->service) {
      const RestoreReport report = restore_locked(slot.saved, std::nullopt, limits);
      for (const std::string& line : report.lines()) log_line(fmt::format("[diag] {}", line));
      slot.saved.reset();
    }
  }
  const bool fresh = !slot.saved;
  if (fresh) TRY_VOID(snapshot_into(slot.saved, targets));
  // A kept snapshot keeps the user's servers, but its targets are what this takeover writes:
  // the restore tells ours from theirs by them, and the loopback fix or an earlier start with
  // other targets may have left a different list.
  std::vector<std::string> previous_targets = std::exchange(slot.saved->targets, targets);
  // Nothing is written over the user's DNS before the snapshot is on disk: a helper that dies
  // while the takeover stands leaves it for the next start to restore from.
  if (auto kept = write_saved_file(*slot.saved); !kept) {
    if (fresh) {
      slot.saved.reset();
    } else {
      slot.saved->targets = std::move(previous_targets);
    }
    return base::fail(kept.error());
  }
  const std::string service = slot.saved->service;

  auto written = write_service_dns_within(service, targets, {}, std::nullopt);
  if (!written && !fresh) {
    // Nothing was written: the service still holds what the earlier targets put there.
    slot.saved->targets = std::move(previous_targets);
    if (auto kept = write_saved_file(*slot.saved); !kept) {
      log_line(fmt::format("[warn] {}", kept.error()));
    }
  }
  if (written) written = read_back(service, targets, limits);
  if (!written) {
    const RestoreReport report = restore_locked(slot.saved, std::nullopt, limits);
    return base::fail(join_restore_error(written.error(), report));
  }

  const auto resolver1 = primary_nameserver();
  if (!resolver1 || *resolver1 != targets.front()) {
    log_line(fmt::format("服务级 DNS 已含 {}，但 resolver #1 是 {}；按写入成功处理",
                         debug_list(targets), debug_optional(resolver1)));
    if (auto listing = run_scutil()) {
      std::string head;
      const auto lines = base::text::lines_of(*listing);
      for (std::size_t line = 0; line < std::min<std::size_t>(lines.size(), 8); ++line) {
        if (line > 0) head += " | ";
        head += lines[line];
      }
      log_line(fmt::format("scutil --dns 头部：{}", head));
    }
  }
  log_line(fmt::format("系统 DNS 已指向 {}（查询走隧道，由 hijack-dns 回答；服务 {}）",
                       debug_list(targets), service));
  return {};
}

}  // namespace

SavedSlot& saved_slot() {
  static SavedSlot slot;
  return slot;
}

DnsHijack activate_with_targets(const std::vector<std::string>& targets, const Limits& limits) {
  if (targets.empty()) return DnsHijack{false, std::string(kNoTargets)};
  auto first = activate_once(targets, limits);
  if (first) return DnsHijack{true, std::nullopt};
  std::this_thread::sleep_for(limits.retry_pause);
  auto second = activate_once(targets, limits);
  if (second) return DnsHijack{true, std::nullopt};
  log_line(fmt::format("系统 DNS 未接管（第一次：{}；重试：{}）", first.error(), second.error()));
  return DnsHijack{false, second.error()};
}

TextResult<bool> target_still_applied(std::string_view target) {
  const std::string service = TRY(primary_service_within(std::nullopt));
  const ServiceDns entry = TRY(read_service_dns_within(service, std::nullopt));
  return contains(entry.servers, target);
}

const std::string& legacy_peer_address() {
  static const std::string peer = [] {
    auto identity = zorv_tun::identity::try_identity();
    // Reading the record before it is installed stops the process, as every reader does.
    if (!identity) (void)zorv_tun::identity::helper_binary_name();
    const std::string_view address = field_before_slash(identity->tun_address);
    const std::size_t dot = address.rfind('.');
    if (dot == std::string_view::npos) return std::string("172.19.0.2");
    return std::string(address.substr(0, dot)) + ".2";
  }();
  return peer;
}

std::optional<std::string> legacy_peer_from_config(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto config = base::parse_json(*text);
  if (!config || !config->is_object()) return std::nullopt;
  auto inbounds = config->find("inbounds");
  if (inbounds == config->end() || !inbounds->is_array() || inbounds->empty()) return std::nullopt;
  const base::json& first = inbounds->front();
  if (!first.is_object()) return std::nullopt;
  auto address = first.find("address");
  if (address == first.end()) return std::nullopt;
  const base::json* value = &*address;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    value = &value->front();
  }
  if (!value->is_string()) return std::nullopt;
  const std::string ip(field_before_slash(value->get_ref<const std::string&>()));
  in_addr parsed{};
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return std::nullopt;
  const std::uint32_t host = ntohl(parsed.s_addr);
  if (host == 0xffffffffu) return std::nullopt;
  in_addr next{htonl(host + 1)};
  char buffer[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &next, buffer, sizeof buffer);
  return std::string(buffer);
}

}  // namespace zorv_tun::helper::macos::dns
