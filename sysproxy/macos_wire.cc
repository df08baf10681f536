/*
 * Drives the macOS networksetup tool to point the HTTP, HTTPS and SOCKS proxies of the enabled
 * network services at a loopback port, and later to put the saved settings back. A JSON backup
 * taken with capture() has to exist before apply() overwrites anything, since restoring works from
 * that backup alone. Reads and writes go through run(), which turns the tool's text and exit
 * status into a result or an error string. Restoring compares the backup with the present state,
 * service by service, and writes only where the difference is recognised as this program's own.
 * Recovery can take one Reading and use it for the decision, the count and the restore, so they
 * rest on the same facts.
 */
#include "sysproxy/macos_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text_util.h"
#include "base/utf8.h"

namespace zorv_cli_lib::proxy::macos_wire {

namespace text = base::text;

namespace {

constexpr std::string_view kTarget = "zorv_cli_lib::proxy::macos_wire";
constexpr std::string_view kTool = "/usr/sbin/networksetup";

// Matched anywhere in a line, not just at its start, because it is a piece of the explanatory
// sentence the tool prints above the service names.
constexpr std::string_view kDisabledHeader = "denotes that a network service is disabled";
// Looked for on standard output, so an error printed there counts as a failure even when the tool
// exits with status zero.
constexpr std::string_view kErrorPrefix = "** Error";

constexpr std::string_view kRunFailed = "failed to run networksetup: {}";
constexpr std::string_view kNeedsAdmin = "networksetup {} needs administrator rights: {}";
constexpr std::string_view kCallFailed = "networksetup {} failed: {}";
constexpr std::string_view kNoReading = "it printed nothing";
constexpr std::string_view kNoServices = "networksetup reported no enabled network services";
constexpr std::string_view kSerializeFailed = "serialize macOS proxy backup: {}";
constexpr std::string_view kParseFailed = "parse macOS proxy backup: {}";
// The first number is the size of the reading, the second the number of services in the backup.
constexpr std::string_view kReadingMismatch =
    "the proxy settings were read for a backup of {} services, not of {}";
constexpr std::string_view kIncompleteSetting =
    "{} 的 {} 备份状态不完整（Enabled: Yes "
    "但无地址），已按原状态保持开启；该服务的代理仍处于「开启但无地址」状态，如不需要请在系统设置中"
    "关闭";
constexpr std::string_view kIncompleteAuto =
    "{} 的自动代理备份不完整（Enabled: Yes 但没有 URL），只按原状态打开开关";

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kServiceGone = "备份里的网络服务 {} 已不存在，跳过还原";

// The command flags of one proxy kind and its name in warnings. The views refer to string
// literals, so copies stay valid for the whole run.
struct KindInfo {
  std::string_view read;
  std::string_view set;
  std::string_view state;
  std::string_view warning_name;
};

KindInfo info(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kWeb:
      return {"-getwebproxy", "-setwebproxy", "-setwebproxystate", "HTTP 代理"};
    case ProxyKind::kSecure:
      return {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", "HTTPS 代理"};
    case ProxyKind::kSocks:
      return {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
              "SOCKS 代理"};
  }
  return {};
}

// substr cuts off at the end of the text, so a text shorter than the prefix compares unequal
// instead of being read out of bounds.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Anything but "yes", in whatever letter case, counts as off, an empty value included.
bool is_yes(std::string_view value) { return text::ascii_lower(text::trim(value)) == "yes"; }

// Calls `visit` for each line of `output`, trimmed.
template <typename F>
void for_each_line(std::string_view output, F&& visit) {
  // Blank lines inside the text are visited as empty views, but a trailing newline adds no extra
  // line: "a\n\nb\n" gives "a", "" and "b". The views point into `output`, so a visitor that keeps
  // them depends on that text staying alive.
  while (!output.empty()) {
    const auto nl = output.find('\n');
    visit(text::trim(output.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
}

// Used for the commands that change settings: their output is dropped and only success or the
// error is passed on.
WireResult<void> run_void(const std::vector<std::string>& args) {
  auto out = run(args);
  if (!out) return base::fail(std::move(out).error());
  return {};
}

// Runs a read ("-getwebproxy" and its siblings, "-getautoproxyurl"). Every answer of the tool
// holds an "Enabled:" line; one without it (nothing printed, or other words) says nothing about
// the setting, and read as "off" it would put a switched-off proxy into a backup in place of
// the user's, or make a restore pass over a setting still at the local port.
WireResult<std::string> run_read(const std::vector<std::string>& args) {
  std::string out = TRY(run(args));
  bool enabled_line = false;
  for_each_line(out, [&](std::string_view line) {
    if (starts_with(line, "Enabled:")) enabled_line = true;
  });
  if (enabled_line) return out;
  // Quotes the tool's own words as the reason, or a fixed phrase if there were none. args.front()
  // needs at least the flag to be in `args`.
  return base::fail(
      fmt::format(kCallFailed, args.front(), out.empty() ? std::string(kNoReading) : out));
}

WireResult<AutoProxy> read_auto_proxy(const std::string& service) {
  return parse_auto_proxy(TRY(run_read({"-getautoproxyurl", service})));
}

std::string state_word(bool on) { return on ? "on" : "off"; }

// --- JSON form of the backup ---

base::json setting_json(const Setting& s) {
  return base::json{{"enabled", s.enabled}, {"port", s.port}, {"server", s.server}};
}

// Reading the backup: by key name, or the positional array form. Errors name the member
// ("services[1].http.port: ...").
base::Result<Setting> setting_from(const base::ordered_json& v, const std::string& where) {
  Setting s;
  if (v.is_array()) {
    if (v.size() != 3) {
      return base::fail(base::Error::invalid_data(fmt::format(
          "{}: invalid length {}, expected struct Setting with 3 elements", where, v.size())));
    }
    s.enabled = TRY(base::read_bool(v[0], where + "[0]"));
    s.server = TRY(base::read_string(v[1], where + "[1]"));
    s.port = TRY(base::read_uint16(v[2], where + "[2]"));
    return s;
  }
  const auto members = TRY(base::Members::of(v, {"enabled", "server", "port"}, where));
  s.enabled = TRY(members.boolean("enabled"));
  s.server = TRY(members.string("server"));
  s.port = TRY(members.uint16("port"));
  return s;
}

base::Result<std::optional<AutoProxy>> auto_from(const base::ordered_json& v,
                                                 const std::string& where) {
  // Null means the backup knows nothing about the automatic proxy. The empty optional makes the
  // later comparison skip it, which differs from a saved value that says "off".
  if (v.is_null()) return std::optional<AutoProxy>();
  AutoProxy a;
  if (v.is_array()) {
    if (v.size() != 2) {
      return base::fail(base::Error::invalid_data(fmt::format(
          "{}: invalid length {}, expected struct AutoProxy with 2 elements", where, v.size())));
    }
    a.enabled = TRY(base::read_bool(v[0], where + "[0]"));
    a.url = TRY(base::read_string(v[1], where + "[1]"));
    return std::optional<AutoProxy>(a);
  }
  const auto members = TRY(base::Members::of(v, {"enabled", "url"}, where));
  a.enabled = TRY(members.boolean("enabled"));
  a.url = TRY(members.string("url"));
  return std::optional<AutoProxy>(a);
}

base::Result<ServiceState> service_from(const base::ordered_json& v, const std::string& where) {
  ServiceState s;
  if (v.is_array()) {
    // Four elements are accepted as well as five: without the last one, auto_proxy stays empty,
    // just as when the key is absent from the object form below.
    if (v.size() != 4 && v.size() != 5) {
      return base::fail(base::Error::invalid_data(fmt::format(
          "{}: invalid length {}, expected struct ServiceState with 5 elements", where, v.size())));
    }
    s.service = TRY(base::read_string(v[0], where + "[0]"));
    s.http = TRY(setting_from(v[1], where + "[1]"));
    s.https = TRY(setting_from(v[2], where + "[2]"));
    s.socks = TRY(setting_from(v[3], where + "[3]"));
    if (v.size() == 5) s.auto_proxy = TRY(auto_from(v[4], where + "[4]"));
    return s;
  }
  const auto members =
      TRY(base::Members::of(v, {"service", "http", "https", "socks", "auto_proxy"}, where));
  s.service = TRY(members.string("service"));
  s.http = TRY(setting_from(*TRY(members.member("http")), members.path("http")));
  s.https = TRY(setting_from(*TRY(members.member("https")), members.path("https")));
  s.socks = TRY(setting_from(*TRY(members.member("socks")), members.path("socks")));
  if (const auto* auto_proxy = members.find("auto_proxy")) {
    s.auto_proxy = TRY(auto_from(*auto_proxy, members.path("auto_proxy")));
  }
  return s;
}

// Unwraps the outer record in either form and keeps the matching path prefix, so an error in the
// second service starts with "services[1]" for an object and with "[0][1]" for an array. The first
// bad entry fails the whole backup; no partial payload is returned.
base::Result<MacPayload> payload_from(const base::ordered_json& value) {
  const base::ordered_json* services = nullptr;
  std::string where = "services";
  if (value.is_array()) {
    if (value.size() != 1) {
      return base::fail(base::Error::invalid_data(fmt::format(
          "invalid length {}, expected struct MacPayload with 1 element", value.size())));
    }
    services = &value[0];
    where = "[0]";
  } else {
    const auto members = TRY(base::Members::of(value, {"services"}, ""));
    services = TRY(members.member("services"));
  }
  if (!services->is_array()) {
    return base::fail(base::Error::invalid_data(
        fmt::format("{}: expected an array, found {}", where, base::json_type_name(*services))));
  }
  MacPayload payload;
  for (std::size_t i = 0; i < services->size(); ++i) {
    payload.services.push_back(TRY(service_from((*services)[i], fmt::format("{}[{}]", where, i))));
  }
  return payload;
}

// The first enabled setting with a port, in the walk order of one service.
template <typename F>
void for_each_setting(const ServiceState& s, F&& visit) {
  visit(s.http);
  visit(s.https);
  visit(s.socks);
}

// Port 0 means no usable address here, so a proxy that is switched on without a port is not
// reported as active.
bool is_active(const Setting& s) { return s.enabled && s.port != 0; }

// The three settings of one service as the tool reports them now, in walk order, and its
// automatic proxy when `with_auto`.
WireResult<ServiceState> read_service(const std::string& service, bool with_auto) {
  ServiceState now;
  now.service = service;
  now.http = TRY(read(ProxyKind::kWeb, service));
  now.https = TRY(read(ProxyKind::kSecure, service));
  now.socks = TRY(read(ProxyKind::kSocks, service));
  if (with_auto) now.auto_proxy = TRY(read_auto_proxy(service));
  return now;
}

// The services the tool lists, enabled or not.
std::vector<std::string_view> listed_services(std::string_view output) {
  std::vector<std::string_view> names;
  for_each_line(output, [&](std::string_view line) {
    if (line.empty() || line.find(kDisabledHeader) != std::string_view::npos) return;
    if (starts_with(line, "*")) line.remove_prefix(1);
    names.push_back(line);
  });
  return names;
}

// Whether the listed services name the service.
bool service_listed(const std::vector<std::string_view>& names, const std::string& service) {
  return std::find(names.begin(), names.end(), service) != names.end();
}

// The backup's service as it is now. A service deleted since the backup was made (a VPN's or
// an adapter's service removed while the settings were applied) has nothing left to put back:
// it reads as already restored, so that it never stops the restore of the services that are
// still there. `listing` is the output of "-listallnetworkservices" when the caller has one.
WireResult<ServiceState> read_backed_up(const ServiceState& saved,
                                        std::optional<std::string_view> listing) {
  const bool with_auto = saved.auto_proxy.has_value();
  if (listing) {
    if (service_listed(listed_services(*listing), saved.service))
      return read_service(saved.service, with_auto);
  } else {
    // Listed only when its read fails: the usual read costs no extra run of the tool. A
    // listing that names no service at all (the tool printed nothing) proves no deletion.
    auto now = read_service(saved.service, with_auto);
    // On failure the error is kept in `now` while the listing is fetched, because only the listing
    // can tell a deleted service from a read that went wrong.
    if (now) return now;
    const std::string listing_now = TRY(run({"-listallnetworkservices"}));
    const auto names = listed_services(listing_now);
    // The service still exists, or its absence can't be shown, so the original read error is the
    // true answer.
    if (names.empty() || service_listed(names, saved.service)) return now;
  }
  base::log::warn(kTarget, kServiceGone, saved.service);
  // Handing back the saved state makes every comparison with the backup come out equal, so nothing
  // is written for this service and nothing is counted as unfinished.
  return saved;
}

}  // namespace

// auto_proxy is written even when it is absent, as null, and auto_from() turns that null back into
// an empty optional.
base::json to_json(const MacPayload& payload) {
  base::json services = base::json::array();
  for (const auto& s : payload.services) {
    base::json auto_proxy = nullptr;
    if (s.auto_proxy) {
      auto_proxy = base::json{{"enabled", s.auto_proxy->enabled}, {"url", s.auto_proxy->url}};
    }
    services.push_back(base::json{{"auto_proxy", std::move(auto_proxy)},
                                  {"http", setting_json(s.http)},
                                  {"https", setting_json(s.https)},
                                  {"service", s.service},
                                  {"socks", setting_json(s.socks)}});
  }
  return base::json{{"services", std::move(services)}};
}

WireResult<MacPayload> payload_from_json(const base::json& value) {
  auto payload = payload_from(base::to_ordered(value));
  if (!payload) return base::fail(std::move(payload).error().message);
  return std::move(*payload);
}

std::string endpoint_of(const Setting& setting) {
  return fmt::format("{}:{}", setting.server, setting.port);
}

// Runs the tool once and returns its trimmed standard output. The other functions depend on
// failures being told apart here, since they only parse text that has passed this check.
WireResult<std::string> run(const std::vector<std::string>& args) {
  base::Command command;
  command.argv.push_back(base::sandbox::system_path(kTool).string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // With no input to read, the tool can't sit waiting for an answer while this call waits for it
  // to finish.
  command.in = base::Stdio::null();
  // The tool is waited for to completion: a settings change must not be cut off half-way.
  auto output = base::run(command);
  if (!output) {
    const auto& e = output.error();
    // The system's text for the error number is preferred; the error's own message serves when no
    // number was recorded.
    const std::string why = e.sys_errno != 0 ? std::string(std::strerror(e.sys_errno)) : e.message;
    return base::fail(fmt::format(kRunFailed, why));
  }
  const std::string out(text::trim(base::lossy_utf8(output->out)));
  const std::string err(text::trim(base::lossy_utf8(output->err)));
  // Both conditions are needed, because a zero exit status alone does not prove that the command
  // worked.
  if (output->status.success() && !starts_with(out, kErrorPrefix)) return out;

  // Standard error is the better explanation when it holds something; otherwise the error text was
  // printed on standard output.
  const std::string& detail = err.empty() ? out : err;
  const std::string lower = text::ascii_lower(detail);
  const std::string first = args.empty() ? std::string() : args.front();
  // Missing rights are recognised by wording, compared in lower case, so that the caller gets a
  // message saying what is needed. Other failures fall through to the general one.
  if (lower.find("not authorized") != std::string::npos ||
      lower.find("must be root") != std::string::npos ||
      lower.find("operation not permitted") != std::string::npos) {
    return base::fail(fmt::format(kNeedsAdmin, first, detail));
  }
  return base::fail(fmt::format(kCallFailed, first, detail));
}

// Keeps enabled services only. From the header sentence, "Wi-Fi" and "*Bluetooth PAN" the result
// is just "Wi-Fi".
std::vector<std::string> parse_service_list(std::string_view output) {
  std::vector<std::string> services;
  for_each_line(output, [&](std::string_view line) {
    if (line.empty() || line.find(kDisabledHeader) != std::string_view::npos ||
        starts_with(line, "*")) {
      return;
    }
    services.emplace_back(line);
  });
  return services;
}

// Fields whose line is missing keep their defaults. Matching at the start of the line matters: the
// tool also prints "Authenticated Proxy Enabled:", which must not overwrite the "Enabled:" value.
Setting parse_setting(std::string_view output) {
  Setting setting;
  for_each_line(output, [&](std::string_view line) {
    if (starts_with(line, "Enabled:")) {
      setting.enabled = is_yes(line.substr(8));
    } else if (starts_with(line, "Server:")) {
      setting.server = std::string(text::trim(line.substr(7)));
    } else if (starts_with(line, "Port:")) {
      // A port that can't be parsed as 16 bits becomes 0, which the rest of the code treats as no
      // port.
      setting.port = text::parse_u16(text::trim(line.substr(5))).value_or(0);
    }
  });
  return setting;
}

AutoProxy parse_auto_proxy(std::string_view output) {
  AutoProxy auto_proxy;
  for_each_line(output, [&](std::string_view line) {
    if (starts_with(line, "URL:")) {
      const auto rest = text::trim(line.substr(4));
      // The tool prints "(null)" when no URL is set. It is left out so that it can't be saved and
      // later written back as if it were a real address.
      if (rest != "(null)") auto_proxy.url = std::string(rest);
    } else if (starts_with(line, "Enabled:")) {
      auto_proxy.enabled = is_yes(line.substr(8));
    }
  });
  return auto_proxy;
}

// The enabled services of a "-listallnetworkservices" listing; none is an error.
WireResult<std::vector<std::string>> enabled_services(std::string_view listing) {
  std::vector<std::string> services = parse_service_list(listing);
  if (services.empty()) return base::fail(std::string(kNoServices));
  return services;
}

WireResult<std::vector<std::string>> list_services() {
  return enabled_services(TRY(run({"-listallnetworkservices"})));
}

// Going through run_read() means an answer without an "Enabled:" line is an error here, not a
// setting that is off.
WireResult<Setting> read(ProxyKind kind, const std::string& service) {
  return parse_setting(TRY(run_read({std::string(info(kind).read), service})));
}

WireResult<void> set_endpoint(const std::string& service, ProxyKind kind, const std::string& server,
                              std::uint16_t port) {
  return run_void({std::string(info(kind).set), service, server, std::to_string(port)});
}

WireResult<void> restore_one(const std::string& service, ProxyKind kind, const Setting& setting) {
  if (!setting.server.empty() && setting.port != 0) {
    TRY_VOID(set_endpoint(service, kind, setting.server, setting.port));
  } else {
    // Without a full saved address the endpoint is still overwritten, so that the local port does
    // not stay behind in the settings.
    TRY_VOID(set_endpoint(service, kind, "", 0));
    if (setting.enabled) {
      base::log::warn(kTarget, kIncompleteSetting, service, info(kind).warning_name);
    }
  }
  return run_void({std::string(info(kind).state), service, state_word(setting.enabled)});
}

// Reads the enabled services, the same selection apply() changes. One failed read fails the whole
// capture, so a backup with a service missing from the middle is never returned.
WireResult<base::json> capture() {
  const auto services = TRY(list_services());
  MacPayload payload;
  for (const auto& service : services) {
    ServiceState state;
    state.service = service;
    state.http = TRY(read(ProxyKind::kWeb, service));
    state.https = TRY(read(ProxyKind::kSecure, service));
    state.socks = TRY(read(ProxyKind::kSocks, service));
    state.auto_proxy = TRY(read_auto_proxy(service));
    payload.services.push_back(std::move(state));
  }
  base::json value = to_json(payload);
  // Names come from the tool and may hold bytes that are not UTF-8; refuse a backup that
  // could not be written into the lease.
  if (auto text = base::dump_compact(value); !text) {
    return base::fail(fmt::format(kSerializeFailed, text.error().message));
  }
  return value;
}

// Stops at the first failing command and does not undo what was already written, so services
// earlier in the list may then be pointing at the port. Those changes can be put back with
// restore() and the backup.
WireResult<void> apply(std::uint16_t port) {
  const auto services = TRY(list_services());
  const std::string server(kLoopback);
  for (const auto& service : services) {
    for (const ProxyKind kind : kAllKinds) {
      TRY_VOID(set_endpoint(service, kind, server, port));
      TRY_VOID(run_void({std::string(info(kind).state), service, "on"}));
    }
    // Only the switch is turned off and the URL is left alone. The automatic-proxy form of
    // is_ours() relies on this to recognise the change.
    TRY_VOID(run_void({"-setautoproxystate", service, "off"}));
  }
  return {};
}

// Tells a state left by this program from a choice made by someone else. Callers ask only after
// finding that `now` differs from `saved`.
bool is_ours(const Setting& now, const Setting& saved, const std::string& lease_endpoint) {
  // Neither apply() nor a half-done restore of an enabled proxy leaves it off, so a differing
  // setting that is off is taken as someone's choice.
  if (!now.enabled) return false;
  if (endpoint_of(now) == lease_endpoint) return true;
  if (now.server == saved.server && now.port == saved.port) return true;
  // Switched on with a blank address is the other half-way state, after the endpoint was cleared
  // and before the state was written.
  return now.server.empty() && now.port == 0;
}

bool is_ours(const AutoProxy& now, const AutoProxy& saved) {
  // Matches exactly what apply() does to an automatic proxy that was on: same URL, switch off. A
  // changed URL means that someone has edited it since.
  return saved.enabled && !now.enabled && now.url == saved.url;
}

namespace {

// Walks every setting of the backup that is ours and not yet back, as `read_now(i)` gives the
// backup's service i now (with its automatic proxy where the backup has one). A service
// with any setting that someone changed to something else meanwhile is the user's now: of its
// settings only those still pointing at the lease's endpoint (the dead core, never a choice of
// theirs) are put back; a half-put-back state such as the automatic proxy still off is left,
// so that it never overrides the proxy they chose. Read live, a service is read just before its
// writes.
template <typename ReadNow, typename OnSetting, typename OnAuto>
WireResult<void> for_each_unfinished(const MacPayload& backup, const std::string& lease_endpoint,
                                     ReadNow&& read_now, OnSetting&& on_setting, OnAuto&& on_auto) {
  struct Pending {
    ProxyKind kind;
    const Setting* saved;
    // Remembered per setting because it decides whether the write still happens once another
    // setting of the service turns out to be changed.
    bool at_lease;
  };
  for (std::size_t i = 0; i < backup.services.size(); ++i) {
    const ServiceState& s = backup.services[i];
    const ServiceState current = TRY(read_now(i));
    const std::tuple<ProxyKind, const Setting*, const Setting*> kinds[] = {
        {ProxyKind::kWeb, &s.http, &current.http},
        {ProxyKind::kSecure, &s.https, &current.https},
        {ProxyKind::kSocks, &s.socks, &current.socks}};
    std::vector<Pending> pending;
    bool changed_by_someone_else = false;
    for (const auto& [kind, saved, now] : kinds) {
      // Already back, so it is neither written nor counted. This lets a restore that failed
      // part-way be run again and continue with what is left.
      if (*now == *saved) continue;
      if (is_ours(*now, *saved, lease_endpoint)) {
        pending.push_back({kind, saved, now->enabled && endpoint_of(*now) == lease_endpoint});
      } else {
        changed_by_someone_else = true;
      }
    }
    bool auto_pending = false;
    // Compared only when both sides have a value; a backup without automatic-proxy data leaves
    // that setting untouched.
    if (s.auto_proxy && current.auto_proxy) {
      const AutoProxy& now = *current.auto_proxy;
      if (now != *s.auto_proxy) {
        if (is_ours(now, *s.auto_proxy)) {
          auto_pending = true;
        } else {
          changed_by_someone_else = true;
        }
      }
    }
    for (const Pending& p : pending) {
      if (changed_by_someone_else && !p.at_lease) continue;
      TRY_VOID(on_setting(s.service, p.kind, *p.saved));
    }
    if (auto_pending && !changed_by_someone_else) TRY_VOID(on_auto(s.service, *s.auto_proxy));
  }
  return {};
}

// Reads the backup's service i as it is now.
auto read_live(const MacPayload& backup) {
  return [&backup](std::size_t i) { return read_backed_up(backup.services[i], std::nullopt); };
}

// Gives the backup's service i as `now` read it.
auto from_reading(const Reading& now) {
  return [&now](std::size_t i) -> WireResult<ServiceState> { return now.backed_up[i]; };
}

template <typename ReadNow>
WireResult<void> restore_payload(const MacPayload& backup, const std::string& lease_endpoint,
                                 ReadNow&& read_now) {
  return for_each_unfinished(
      backup, lease_endpoint, std::forward<ReadNow>(read_now),
      [](const std::string& service, ProxyKind kind, const Setting& saved) {
        return restore_one(service, kind, saved);
      },
      [](const std::string& service, const AutoProxy& saved) -> WireResult<void> {
        if (!saved.enabled) return run_void({"-setautoproxystate", service, "off"});
        // Setting the URL also switches the automatic proxy on in networksetup, so no state
        // command has to follow.
        if (!saved.url.empty()) return run_void({"-setautoproxyurl", service, saved.url});
        base::log::warn(kTarget, kIncompleteAuto, service);
        return run_void({"-setautoproxystate", service, "on"});
      });
}

// Uses the same walk as the restore with callbacks that only count, so the number is that of the
// settings a restore would write from the same reading. An automatic proxy counts as one.
template <typename ReadNow>
WireResult<std::uint32_t> count_unfinished(const MacPayload& backup,
                                           const std::string& lease_endpoint, ReadNow&& read_now) {
  std::uint32_t count = 0;
  TRY_VOID(for_each_unfinished(
      backup, lease_endpoint, std::forward<ReadNow>(read_now),
      [&](const std::string&, ProxyKind, const Setting&) -> WireResult<void> {
        ++count;
        return {};
      },
      [&](const std::string&, const AutoProxy&) -> WireResult<void> {
        ++count;
        return {};
      }));
  return count;
}

}  // namespace

WireResult<void> restore(const base::json& backup, const std::string& lease_endpoint) {
  auto payload = payload_from_json(backup);
  if (!payload) return base::fail(fmt::format(kParseFailed, payload.error()));
  return restore_payload(*payload, lease_endpoint, read_live(*payload));
}

WireResult<std::uint32_t> unfinished_settings(const base::json& backup,
                                              const std::string& lease_endpoint) {
  auto payload = payload_from_json(backup);
  if (!payload) return base::fail(fmt::format(kParseFailed, payload.error()));
  return count_unfinished(*payload, lease_endpoint, read_live(*payload));
}

// Gathers everything recovery needs from a single listing, and reuses one read of a service for
// both the active endpoints and the backup comparison.
WireResult<Reading> read_for_recovery(const base::json& backup, const std::string& lease_endpoint) {
  const std::string listing = TRY(run({"-listallnetworkservices"}));
  const std::vector<std::string> services = TRY(enabled_services(listing));
  std::vector<ServiceState> listed;
  listed.reserve(services.size());
  // The automatic proxy is left out here, since active endpoints don't need it; it is read below
  // only for services whose backup holds one.
  for (const auto& service : services) listed.push_back(TRY(read_service(service, false)));
  Reading reading;
  for (const ServiceState& s : listed) {
    for_each_setting(s, [&](const Setting& setting) {
      if (is_active(setting)) reading.active.push_back(endpoint_of(setting));
    });
  }

  auto payload = payload_from_json(backup);
  if (!payload) return base::fail(fmt::format(kParseFailed, payload.error()));
  for (const ServiceState& saved : payload->services) {
    const bool with_auto = saved.auto_proxy.has_value();
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const ServiceState& s) {
      return s.service == saved.service;
    });
    // A backed-up service that is not among the enabled ones is either disabled, and is then read
    // now, or gone from the listing, and then counts as restored.
    if (found == listed.end()) {
      reading.backed_up.push_back(TRY(read_backed_up(saved, listing)));
      continue;
    }
    ServiceState now = *found;
    if (with_auto) now.auto_proxy = TRY(read_auto_proxy(saved.service));
    // Each backup service adds exactly one entry, in backup order, which is what from_reading()
    // needs to find it by index.
    reading.backed_up.push_back(std::move(now));
  }
  // Must come after the loop, because it walks the completed backed_up list. It starts no further
  // runs of the tool.
  reading.unfinished = TRY(count_unfinished(*payload, lease_endpoint, from_reading(reading)));
  return reading;
}

WireResult<void> restore(const base::json& backup, const std::string& lease_endpoint,
                         const Reading& now) {
  auto payload = payload_from_json(backup);
  if (!payload) return base::fail(fmt::format(kParseFailed, payload.error()));
  // Keeps the lookup by index within bounds. Only the sizes are compared, not the names, so the
  // reading has to come from read_for_recovery() with this same backup.
  if (now.backed_up.size() != payload->services.size()) {
    return base::fail(
        fmt::format(kReadingMismatch, now.backed_up.size(), payload->services.size()));
  }
  return restore_payload(*payload, lease_endpoint, from_reading(now));
}

// Returns at the first active setting, so later services are not read at all. An empty optional
// means that none is active, while a failed read is reported as an error.
WireResult<std::optional<std::string>> current() {
  const auto services = TRY(list_services());
  for (const auto& service : services) {
    for (const ProxyKind kind : kAllKinds) {
      const Setting setting = TRY(read(kind, service));
      if (is_active(setting)) return std::optional<std::string>(endpoint_of(setting));
    }
  }
  return std::optional<std::string>();
}

WireResult<std::vector<std::string>> active_endpoints() {
  const auto services = TRY(list_services());
  std::vector<std::string> endpoints;
  for (const auto& service : services) {
    for (const ProxyKind kind : kAllKinds) {
      const Setting setting = TRY(read(kind, service));
      if (is_active(setting)) endpoints.push_back(endpoint_of(setting));
    }
  }
  return endpoints;
}

std::optional<std::string> original_endpoint(const base::json& backup) {
  auto payload = payload_from_json(backup);
  // A backup that can't be parsed gives the same answer as one without an active proxy, so callers
  // can't tell the two apart.
  if (!payload) return std::nullopt;
  for (const auto& s : payload->services) {
    std::optional<std::string> found;
    for_each_setting(s, [&](const Setting& setting) {
      if (!found && is_active(setting)) found = endpoint_of(setting);
    });
    if (found) return found;
  }
  return std::nullopt;
}

// Works without a backup, going only by address and port, and returns how many settings were
// switched off. If a command fails, the error replaces the count, though earlier settings stay
// cleared.
WireResult<std::uint32_t> clear_stale_endpoints(std::uint16_t lowest, std::uint16_t highest) {
  const auto services = TRY(list_services());
  std::uint32_t cleared = 0;
  for (const auto& service : services) {
    for (const ProxyKind kind : kAllKinds) {
      const Setting setting = TRY(read(kind, service));
      const bool local = setting.server == kLoopback || setting.server == "localhost";
      // Both ends of the range are included: with 7890 to 7899, port 7899 is cleared and 7900 is
      // not. Proxies that are off or on another host are left as they are.
      if (setting.enabled && local && setting.port >= lowest && setting.port <= highest) {
        TRY_VOID(set_endpoint(service, kind, "", 0));
        // Has to follow the endpoint command, which would otherwise leave the proxy switched on.
        TRY_VOID(run_void({std::string(info(kind).state), service, "off"}));
        ++cleared;
      }
    }
  }
  return cleared;
}

}  // namespace zorv_cli_lib::proxy::macos_wire
