/*
 * Turns a core configuration into a table of outbounds and answers controller queries, selector
 * changes and delay tests from it. The constructor fills the table once and nothing alters it
 * later; the selector choices change under the mutex that also covers reads. Helpers ending in
 * _locked take no lock and rely on the caller holding it. A delay test first walks from a group to
 * a node under the lock, then lets go and either connects to a loopback server or asks the knob
 * file.
 */
#include "sim/stub_core/run_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/stub_core/knobs.h"

namespace zorv_stub_core {
namespace {

constexpr const char* kDelayFailed = "An error occurred in the delay test";
constexpr const char* kDelayTimeout = "Timeout";

bool is_group(const std::string& type) { return type == "selector" || type == "urltest"; }

// A real TCP connect to a loopback address, bounded by `timeout`.
DelayOutcome connect_delay(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // inet_pton parses numeric addresses only, so the name is mapped by hand, and ::1 is not tried
  // for it.
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return {503, 0, kDelayFailed};
  }
  const auto start = std::chrono::steady_clock::now();
  // Non-blocking, so that connect returns at once and the poll below can enforce the timeout; a
  // blocking connect could outlast it.
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {503, 0, kDelayFailed};
  DelayOutcome outcome{503, 0, kDelayFailed};
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    rc = poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (rc == 0) {
      outcome = {504, 0, kDelayTimeout};
    } else if (rc > 0) {
      int error = 0;
      socklen_t size = sizeof(error);
      // poll also wakes when the connect was refused, so SO_ERROR tells success from failure;
      // setting rc to 0 sends a late success through the same branch as an immediate one.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      rc = error == 0 ? 0 : -1;
    }
  }
  if (rc == 0) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Rounded down to whole milliseconds: a connect taking 0.4 ms reports 0.
    outcome = {200,
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
               {}};
  }
  close(fd);
  return outcome;
}

// A node that is not on loopback: the knob file decides ({"delay": {tag: ms | "fail" |
// "timeout"}}, "*" for every other tag); without a knob the test fails, as it would for a
// server that cannot be reached from here.
DelayOutcome knob_delay(const std::string& tag, std::chrono::milliseconds timeout) {
  const base::json delays = knob_section("run").value("delay", base::json::object());
  const base::json* answer = nullptr;
  if (delays.is_object()) {
    // A knob for the exact tag wins over "*", even if its value is then unusable: {"a": "x", "*":
    // 5} fails a and gives b 5.
    if (auto it = delays.find(tag); it != delays.end()) {
      answer = &*it;
    } else if (auto any = delays.find("*"); any != delays.end()) {
      answer = &*any;
    }
  }
  // Negative and fractional numbers are not unsigned and fall through to the 503. The delay is
  // compared, not slept: with a 2000 ms timeout, 2000 answers 200 and 2001 answers 504, both at
  // once.
  if (answer != nullptr && answer->is_number_unsigned()) {
    const auto ms = answer->get<std::uint64_t>();
    if (ms > static_cast<std::uint64_t>(timeout.count())) return {504, 0, kDelayTimeout};
    return {200, ms, {}};
  }
  if (answer != nullptr && *answer == "timeout") return {504, 0, kDelayTimeout};
  return {503, 0, kDelayFailed};
}

}  // namespace

std::string reported_type(const std::string& type) {
  static const std::map<std::string, std::string> kNames = {
      {"selector", "Selector"},
      {"urltest", "URLTest"},
      {"direct", "Direct"},
      {"block", "Reject"},
      {"dns", "DNS"},
      {"shadowsocks", "Shadowsocks"},
      {"vmess", "VMess"},
      {"vless", "VLESS"},
      {"trojan", "Trojan"},
      {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"},
      {"tuic", "TUIC"},
      {"wireguard", "WireGuard"},
      {"socks", "SOCKS"},
      {"http", "HTTP"},
      {"shadowtls", "ShadowTLS"},
      {"ssh", "SSH"},
      {"tor", "Tor"},
      {"anytls", "AnyTLS"},
  };
  if (auto it = kNames.find(type); it != kNames.end()) return it->second;
  std::string name = type;
  // toupper is undefined for most negative values, which a plain char may hold, hence the unsigned
  // char cast. An unlisted "foo" becomes "Foo".
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

RunState::RunState(const base::json& config) {
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return;
  for (const auto& item : *outbounds) {
    if (!item.is_object()) continue;
    const auto tag = item.find("tag");
    const auto type = item.find("type");
    if (tag == item.end() || !tag->is_string() || type == item.end() || !type->is_string()) {
      continue;
    }
    Outbound outbound{type->get<std::string>(), item, {}};
    if (is_group(outbound.type)) {
      if (auto members = item.find("outbounds"); members != item.end() && members->is_array()) {
        for (const auto& member : *members) {
          if (member.is_string()) outbound.members.push_back(member.get<std::string>());
        }
      }
    }
    // A repeated tag replaces the earlier outbound, so the last one in the configuration wins.
    m_outbounds[tag->get<std::string>()] = std::move(outbound);
  }
}

std::optional<std::string> RunState::now_locked(const std::string& tag,
                                                const Outbound& outbound) const {
  if (!is_group(outbound.type) || outbound.members.empty()) return std::nullopt;
  // select stores only names found in the member list, and that list is fixed after construction,
  // so the choice needs no second check.
  if (auto it = m_selected.find(tag); it != m_selected.end()) return it->second;
  if (outbound.type == "selector") {
    if (auto def = outbound.raw.find("default"); def != outbound.raw.end() && def->is_string()) {
      const std::string name = def->get<std::string>();
      for (const auto& member : outbound.members) {
        if (member == name) return name;
      }
    }
  }
  return outbound.members.front();
}

base::json RunState::entry_locked(const std::string& tag, const Outbound& outbound) const {
  base::json entry = {
      {"type", reported_type(outbound.type)},
      {"name", tag},
      {"udp", outbound.type != "block" && outbound.type != "dns"},
      {"history", base::json::array()},
  };
  if (is_group(outbound.type)) {
    entry["all"] = outbound.members;
    // An empty group lists "all" as empty and has no "now".
    if (auto now = now_locked(tag, outbound)) entry["now"] = *now;
  }
  return entry;
}

base::json RunState::proxies() const {
  std::lock_guard lock(m_mutex);
  base::json all = base::json::object();
  for (const auto& [tag, outbound] : m_outbounds) all[tag] = entry_locked(tag, outbound);
  return base::json{{"proxies", std::move(all)}};
}

std::optional<base::json> RunState::proxy(const std::string& tag) const {
  std::lock_guard lock(m_mutex);
  auto it = m_outbounds.find(tag);
  if (it == m_outbounds.end()) return std::nullopt;
  return entry_locked(tag, it->second);
}

int RunState::select(const std::string& group, const std::string& member, std::string& message) {
  std::lock_guard lock(m_mutex);
  auto it = m_outbounds.find(group);
  if (it == m_outbounds.end()) {
    message = "Resource not found";
    return 404;
  }
  if (it->second.type != "selector") {
    message = "Must be a Selector";
    return 400;
  }
  for (const auto& candidate : it->second.members) {
    if (candidate == member) {
      m_selected[group] = member;
      return 204;
    }
  }
  message = "Selector update error: not found";
  return 400;
}

DelayOutcome RunState::delay(const std::string& tag, std::chrono::milliseconds timeout) const {
  std::string current = tag;
  std::string server;
  int port = 0;
  {
    // The scope ends before the connect or the knob read, so a slow test does not hold up select
    // or proxies.
    std::lock_guard lock(m_mutex);
    // Follow a group to the member it uses; the hop limit guards against a cycle.
    for (int hops = 0;; ++hops) {
      auto it = m_outbounds.find(current);
      if (it == m_outbounds.end()) return {404, 0, "Resource not found"};
      if (!is_group(it->second.type)) {
        const base::json& raw = it->second.raw;
        if (auto s = raw.find("server"); s != raw.end() && s->is_string()) server = *s;
        if (auto p = raw.find("server_port"); p != raw.end() && p->is_number_integer()) {
          port = p->get<int>();
        }
        break;
      }
      auto now = now_locked(current, it->second);
      // hops starts at 0, so 17 groups may be passed and an 18th fails. The node check comes
      // first, so a node right after the 17th group is still tested.
      if (!now || hops > 16) return {503, 0, kDelayFailed};
      current = *now;
    }
  }
  // A missing server_port leaves port at 0 and sends the test to the knobs; the upper bound keeps
  // the 16-bit cast in connect_delay exact.
  if (!server.empty() && is_loopback_host(server) && port > 0 && port < 65536) {
    return connect_delay(server, port, timeout);
  }
  // Looks up the node reached, not the group asked for: if pick uses a, the knob for a applies.
  return knob_delay(current, timeout);
}

}  // namespace zorv_stub_core
