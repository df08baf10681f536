// The scutil access layer: runs "/usr/sbin/scutil" and a few other system tools under hard
// time limits and turns their output into values (the primary service, a service's DNS entry,
// the global DNS, the services that carry a DNS entry, resolver #1, the default route, whether
// names resolve) and writes a service's DNS entry. It keeps no state: the takeover and the
// restore are built from these operations and may call them from any thread.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "helper/dns/command.h"

namespace zorv_tun::helper::macos::dns {

inline constexpr std::string_view kScutil = "/usr/sbin/scutil";
inline constexpr std::string_view kRoute = "/sbin/route";
inline constexpr std::string_view kDscacheutil = "/usr/bin/dscacheutil";
// The name the resolution probe asks for: a public host that always has an address record.
inline constexpr std::string_view kProbeHost = "www.apple.com";

inline constexpr std::string_view kListDnsScript = "open\nlist State:/Network/Service/.*/DNS\n";

// Error texts.
inline constexpr std::string_view kCannotRunScutil = "无法执行 scutil：{}";
inline constexpr std::string_view kScriptWriteFailed = "写入 scutil 脚本失败：{}";
inline constexpr std::string_view kScutilFailed = "scutil 执行失败：{}";
inline constexpr std::string_view kWaitFailed = "等待 scutil 失败：{}";
inline constexpr std::string_view kReadOutputFailed = "读取 scutil 输出失败：{}";
inline constexpr std::string_view kScutilTimedOut = "scutil 超时，已终止";
inline constexpr std::string_view kCannotRun = "无法执行 {}：{}";
inline constexpr std::string_view kToolFailed = "{} 退出失败：{} {}";
inline constexpr std::string_view kNoPrimaryService =
    "读不到当前网络服务（State:/Network/Global/IPv4 没有 PrimaryService）";
inline constexpr std::string_view kBadServiceId = "当前网络服务标识不合法：{}";
inline constexpr std::string_view kRefuseEmptyDns = "拒绝写入空 DNS：机器会完全无法解析";
inline constexpr std::string_view kBadDnsValue = "DNS 值不合法，拒绝写入：{}";

// The parsed output of a "show" command. A lookup takes the first entry of that key.
struct ScutilDict {
  std::vector<std::pair<std::string, std::string>> scalars;
  std::vector<std::pair<std::string, std::vector<std::string>>> arrays;

  std::optional<std::string> scalar(std::string_view key) const;
  // A missing array reads as an empty list.
  std::vector<std::string> array(std::string_view name) const;
};

struct ServiceDns {
  std::vector<std::string> servers;
  bool present = false;  // the service has a DNS entry at all
  std::vector<std::string> search_domains;
};

enum class ProbeOutcome { kResolves, kTimedOut, kNoAnswer, kCommandFailed };
// "超时", "无输出", "命令失败"; empty for kResolves.
std::string_view label(ProbeOutcome outcome);

enum class RouteState { kOnline, kOffline, kUnknown };

// Runs scutil with `script` on standard input for at most 1.5 s, or the time left until the
// deadline when that is shorter; the output on exit status 0.
TextResult<std::string> scutil_script_within(std::string_view script, Deadline deadline);
// "scutil --dns" within 1.5 s; nothing when it fails in any way.
std::optional<std::string> run_scutil();

// Why a tool run with `run_capture` gave no output: callers branch on `kind`, and `text()` is
// the line a note or a reply shows.
struct ToolError {
  enum class Kind {
    kCannotRun,   // it could not be started; `reason` is the system's text
    kTimedOut,    // the limit ran out and it was killed
    kWaitFailed,  // waiting for it failed; `reason` is the system's text
    kExitStatus,  // it ended with a status other than 0; `out` and `err` are what it said
  };
  Kind kind = Kind::kCannotRun;
  std::string program;
  std::string reason;
  std::string out;  // trimmed
  std::string err;  // trimmed

  // "无法执行 …：…", "scutil 超时，已终止", "等待 scutil 失败：…" or "… 退出失败：… …".
  std::string text() const;
  // Whether the tool said `words` on either output (a kExitStatus failure only).
  bool said(std::string_view words) const;
  // The same text: a failure reads as its text.
  friend bool operator==(const ToolError& error, std::string_view text) {
    return error.text() == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const ToolError& error);
};

// Waits for a started child of `program` (its standard input already written, or not piped)
// for at most `limit`, collecting its output; kills and reaps it at the limit. A failed wait is
// a `ToolError` of kind kTimedOut or kWaitFailed.
base::Result<base::Output, ToolError> wait_with_timeout(base::Child& child,
                                                        std::string_view program,
                                                        std::chrono::milliseconds limit,
                                                        std::string_view input = {});
// Runs another tool (its macOS path) with output piped; its standard output on exit status 0.
base::Result<std::string, ToolError> run_capture(std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit);

ScutilDict parse_show(std::string_view output);
// The texts joined by one blank; refuses an empty text or one holding white space, which
// would change what the script says.
TextResult<std::string> join_tokens(const std::vector<std::string>& tokens);

TextResult<std::string> primary_service_within(Deadline deadline);
TextResult<ServiceDns> read_service_dns_within(std::string_view service, Deadline deadline);
TextResult<void> write_service_dns_within(std::string_view service,
                                          const std::vector<std::string>& servers,
                                          const std::vector<std::string>& search_domains,
                                          Deadline deadline);
TextResult<std::vector<std::string>> global_dns_servers_within(Deadline deadline);
// The service ids in the output of the list script `kListDnsScript`.
std::vector<std::string> service_dns_keys(std::string_view output);
// The first name server of resolver #1 in "scutil --dns".
std::optional<std::string> primary_nameserver();
// The same, read from a "scutil --dns" listing.
std::optional<std::string> resolver1_nameserver(std::string_view listing);
RouteState default_route_state_within(std::chrono::milliseconds limit);
// Flushes the cache and asks twice for the probe host; never passes the deadline.
ProbeOutcome system_resolves(std::chrono::steady_clock::time_point deadline);

}  // namespace zorv_tun::helper::macos::dns
