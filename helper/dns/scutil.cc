/*
 * Runs macOS command-line tools under a time limit and turns what they print into values. Work on
 * the dynamic store goes as a script: a caller builds the text, scutil_script_within feeds it to a
 * new scutil child and checks the exit status, and parse_show turns a printed dictionary into a
 * ScutilDict. The other commands go through run_capture, whose ToolError lets a caller branch on
 * the reason for a failure. Ids and DNS values are checked before they enter a script, because
 * line feeds and blanks have meaning there. Nothing is remembered between calls, so confirming a
 * write takes a separate read.
 */
#include "helper/dns/scutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/sandbox.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "helper/dns/diag.h"

namespace zorv_tun::helper::macos::dns {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The leading " : " belongs to the match, so cutting this ending off "SearchDomains : <array> {"
// leaves just "SearchDomains".
constexpr std::string_view kArrayOpening = " : <array> {";
constexpr std::string_view kSeparator = " : ";
constexpr std::string_view kServicePrefix = "State:/Network/Service/";
constexpr std::string_view kDnsSuffix = "/DNS";

template <typename... Args>
std::string format_text(fmt::format_string<Args...> pattern, Args&&... args) {
  return fmt::format(pattern, std::forward<Args>(args)...);
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// A service id goes into a script line: it must be one non-empty word.
TextResult<void> check_service_id(std::string_view service) {
  // A line feed in the id would end the script line and start a command of its own, and a blank
  // would split the store key in two.
  if (service.empty() || base::has_unicode_space(service)) {
    return base::fail(format_text(kBadServiceId, debug_text(service)));
  }
  return {};
}

}  // namespace

std::optional<std::string> ScutilDict::scalar(std::string_view key) const {
  // Keys can repeat, because parse_show reads the lines of nested dictionaries into the same list.
  // The one printed first wins.
  for (const auto& [k, v] : scalars) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The caller can't tell a missing array from an empty one here. Where that matters it needs
// another sign, as read_service_dns_within gives with `present`.
std::vector<std::string> ScutilDict::array(std::string_view name) const {
  for (const auto& [n, items] : arrays) {
    if (n == name) return items;
  }
  return {};
}

std::string_view label(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::kResolves:
      return "";
    case ProbeOutcome::kTimedOut:
      return "超时";
    case ProbeOutcome::kNoAnswer:
      return "无输出";
    case ProbeOutcome::kCommandFailed:
      return "命令失败";
  }
  return "";
}

TextResult<std::string> scutil_script_within(std::string_view script, Deadline deadline) {
  base::Command command;
  command.argv = {base::sandbox::system_path(kScutil).string()};
  // The script is written after the start, so standard input has to be a pipe.
  command.in = base::Stdio::pipe();
  auto child = base::Child::spawn(command);
  if (!child) return base::fail(format_text(kCannotRunScutil, system_text(child.error())));
  // The whole script must reach scutil: a script cut short could still end with status 0.
  // The write and the wait share the one limit; a child that fails here is killed and reaped
  // when it goes out of scope.
  const milliseconds limit = budget_within(deadline, kToolBudget);
  const auto started = steady_clock::now();
  if (auto written = child->write_input(script, limit); !written) {
    if (written.error().kind == base::ErrorKind::kTimedOut) {
      return base::fail(std::string(kScutilTimedOut));
    }
    return base::fail(format_text(kScriptWriteFailed, system_text(written.error())));
  }
  // The time the write took comes off the wait: with a limit of 1500 ms and a write of 400 ms,
  // 1100 ms are left. The clamp below keeps the rest from going negative when the write used up
  // the whole limit.
  const auto spent = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  auto output = wait_with_timeout(*child, kScutil, std::max(limit - spent, milliseconds(0)));
  if (!output) return base::fail(output.error().text());
  if (!output->status.success()) {
    return base::fail(format_text(kScutilFailed, trimmed(base::lossy_utf8(output->err))));
  }
  return base::lossy_utf8(output->out);
}

std::optional<std::string> run_scutil() {
  auto output = run_capture(kScutil, {"--dns"}, kToolBudget);
  if (!output) return std::nullopt;
  return *output;
}

std::string ToolError::text() const {
  // A kind reads only the fields that were filled in for it, so whoever builds a ToolError must
  // set `kind` together with its fields.
  switch (kind) {
    case Kind::kCannotRun:
      return format_text(kCannotRun, program, reason);
    case Kind::kTimedOut:
      return std::string(kScutilTimedOut);
    case Kind::kWaitFailed:
      return format_text(kWaitFailed, reason);
    case Kind::kExitStatus:
      return format_text(kToolFailed, program, out, err);
  }
  return {};
}

bool ToolError::said(std::string_view words) const {
  // The two outputs are filled in only for kExitStatus. Both are searched, so the caller needn't
  // know which stream a tool uses for its messages.
  return kind == Kind::kExitStatus &&
         (out.find(words) != std::string::npos || err.find(words) != std::string::npos);
}

std::ostream& operator<<(std::ostream& out, const ToolError& error) { return out << error.text(); }

base::Result<base::Output, ToolError> wait_with_timeout(base::Child& child,
                                                        std::string_view program,
                                                        milliseconds limit,
                                                        std::string_view input) {
  auto output = child.communicate(input, limit);
  // A child that ended with a non-zero status still counts as a successful wait. The status
  // travels in the Output, and each caller checks it.
  if (output) return std::move(*output);
  ToolError error{.program = std::string(program)};
  if (output.error().kind == base::ErrorKind::kTimedOut) {
    error.kind = ToolError::Kind::kTimedOut;
  } else {
    error.kind = ToolError::Kind::kWaitFailed;
    error.reason = system_text(output.error());
  }
  return base::fail(std::move(error));
}

base::Result<std::string, ToolError> run_capture(std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 milliseconds limit) {
  ToolError error{.program = std::string(program)};
  base::Command command;
  // Only the path that is run goes through system_path. `program` keeps the plain macOS path,
  // which is what the error texts show.
  command.argv = {base::sandbox::system_path(program).string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto child = base::Child::spawn(command);
  if (!child) {
    error.kind = ToolError::Kind::kCannotRun;
    error.reason = system_text(child.error());
    return base::fail(std::move(error));
  }
  // A failed wait returns its own finished ToolError from here. The local `error` serves only the
  // failed start above and the bad exit status below.
  auto output = TRY(wait_with_timeout(*child, program, limit));
  std::string out = base::lossy_utf8(output.out);
  if (!output.status.success()) {
    error.kind = ToolError::Kind::kExitStatus;
    // Both streams are trimmed so that they fit into a one-line text, while the output of a
    // successful run is returned with its white space intact.
    error.out = trimmed(out);
    error.err = trimmed(base::lossy_utf8(output.err));
    return base::fail(std::move(error));
  }
  return out;
}

// Goes through the lines with one piece of state: `open_array` is empty while scalars are read and
// holds the name and the items so far while inside an array.
ScutilDict parse_show(std::string_view output) {
  ScutilDict dict;
  std::optional<std::pair<std::string, std::vector<std::string>>> open_array;
  for (std::string_view raw : base::text::lines_of(output)) {
    // Trimming removes the indentation and a trailing carriage return, so nesting depth is not
    // seen at all.
    const std::string_view line = base::trim_unicode_space(raw);
    if (line.empty()) continue;
    if (!open_array) {
      // This test must come before the scalar split. "A : <array> {" also holds the separator;
      // taken as a scalar it would be dropped for its "<", and its items would then be read as
      // scalars named "0", "1" and so on.
      if (line.size() >= kArrayOpening.size() && line.ends_with(kArrayOpening)) {
        open_array.emplace(trimmed(line.substr(0, line.size() - kArrayOpening.size())),
                           std::vector<std::string>{});
        continue;
      }
      // The first separator splits the line, so "Key :  a : b" gives the key "Key" and the value
      // "a : b". Lines without one, such as "<dictionary> {", "}" or "No such key", are skipped.
      const std::size_t at = line.find(kSeparator);
      if (at == std::string_view::npos) continue;
      std::string key = trimmed(line.substr(0, at));
      std::string value = trimmed(line.substr(at + kSeparator.size()));
      // A nested dictionary's own header is left out; its lines read as scalars of this level.
      if (!value.empty() && !value.starts_with("<")) {
        dict.scalars.emplace_back(std::move(key), std::move(value));
      }
      continue;
    }
    // An array is stored only when its closing brace arrives. Output cut off in the middle of an
    // array therefore gives no partial list.
    if (line == "}") {
      dict.arrays.push_back(std::move(*open_array));
      open_array.reset();
      continue;
    }
    // The index is dropped and the printed order kept. The blanks in the separator matter: "0 :
    // fe80::1" splits only after the index, and the colons of the address stay.
    const std::size_t at = line.find(kSeparator);
    if (at != std::string_view::npos) {
      open_array->second.push_back(trimmed(line.substr(at + kSeparator.size())));
    } else if (line.ends_with(" :")) {
      // An index with an empty value: the trimmed line has lost the blank after the colon.
      open_array->second.emplace_back();
    }
  }
  return dict;
}

TextResult<std::string> join_tokens(const std::vector<std::string>& tokens) {
  std::string joined;
  for (const std::string& token : tokens) {
    if (token.empty() || base::has_unicode_space(token)) {
      return base::fail(format_text(kBadDnsValue, debug_text(token)));
    }
    // An empty `joined` means the first value only because empty values were refused above.
    if (!joined.empty()) joined += ' ';
    joined += token;
  }
  return joined;
}

TextResult<std::string> primary_service_within(Deadline deadline) {
  const std::string output =
      TRY(scutil_script_within("open\nshow State:/Network/Global/IPv4\n", deadline));
  auto service = parse_show(output).scalar("PrimaryService");
  if (!service) return base::fail(std::string(kNoPrimaryService));
  // The id comes from the store and usually goes into the next script, so it has to pass the same
  // check as one given by a caller.
  TRY_VOID(check_service_id(*service));
  return *service;
}

TextResult<ServiceDns> read_service_dns_within(std::string_view service, Deadline deadline) {
  TRY_VOID(check_service_id(service));
  const std::string output = TRY(scutil_script_within(
      fmt::format("open\nshow State:/Network/Service/{}/DNS\n", service), deadline));
  // scutil reports a missing key in words, not with a status.
  if (output.find("<dictionary>") == std::string::npos) return ServiceDns{};
  const ScutilDict dict = parse_show(output);
  // `present` is true even without ServerAddresses, which keeps an entry that holds only search
  // domains apart from no entry.
  return ServiceDns{.servers = dict.array("ServerAddresses"),
                    .present = true,
                    .search_domains = dict.array("SearchDomains")};
}

TextResult<void> write_service_dns_within(std::string_view service,
                                          const std::vector<std::string>& servers,
                                          const std::vector<std::string>& search_domains,
                                          Deadline deadline) {
  // The refusals here and in join_tokens all come before scutil is started, so a refused value
  // leaves the store as it was.
  if (servers.empty()) return base::fail(std::string(kRefuseEmptyDns));
  TRY_VOID(check_service_id(service));
  // The dictionary starts out empty and `set` replaces the whole entry. Search domains that the
  // caller doesn't pass in are gone afterwards, so keeping them means reading them first.
  std::string script = "open\nd.init\n";
  // The "*" makes the value an array, even when there is just one server.
  script += fmt::format("d.add ServerAddresses * {}\n", TRY(join_tokens(servers)));
  if (!search_domains.empty()) {
    script += fmt::format("d.add SearchDomains * {}\n", TRY(join_tokens(search_domains)));
  }
  script += fmt::format("set State:/Network/Service/{}/DNS\n", service);
  // scutil prints nothing for a set: callers confirm by reading back.
  TRY(scutil_script_within(script, deadline));
  return {};
}

TextResult<std::vector<std::string>> global_dns_servers_within(Deadline deadline) {
  const std::string output =
      TRY(scutil_script_within("open\nshow State:/Network/Global/DNS\n", deadline));
  // A missing key is an empty list and no error; an error from this function means that the scutil
  // run failed.
  if (output.find("<dictionary>") == std::string::npos) return std::vector<std::string>{};
  return parse_show(output).array("ServerAddresses");
}

std::vector<std::string> service_dns_keys(std::string_view output) {
  std::vector<std::string> ids;
  for (std::string_view line : base::text::lines_of(output)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_unicode_space(line.substr(eq + 1));
    // The length test keeps the prefix and the suffix from sharing a slash.
    // "State:/Network/Service/DNS" matches both but has 26 characters where 23 + 4 are needed;
    // without the test the length below would wrap around and "DNS" would come out as an id.
    if (key.size() < kServicePrefix.size() + kDnsSuffix.size() ||
        !key.starts_with(kServicePrefix) || !key.ends_with(kDnsSuffix)) {
      continue;
    }
    const std::string_view id =
        key.substr(kServicePrefix.size(), key.size() - kServicePrefix.size() - kDnsSuffix.size());
    // The same rule as in check_service_id, but a bad id is passed over so that the others are
    // still listed.
    if (id.empty() || base::has_unicode_space(id)) continue;
    ids.emplace_back(id);
  }
  return ids;
}

std::optional<std::string> primary_nameserver() {
  const auto output = run_scutil();
  if (!output) return std::nullopt;
  return resolver1_nameserver(*output);
}

std::optional<std::string> resolver1_nameserver(std::string_view listing) {
  bool in_first = false;
  for (std::string_view raw : base::text::lines_of(listing)) {
    const std::string_view line = base::trim_unicode_space(raw);
    constexpr std::string_view kResolver = "resolver #";
    constexpr std::string_view kNameserver = "nameserver[0]";
    if (line.starts_with(kResolver)) {
      const std::string_view rest = base::trim_unicode_space(line.substr(kResolver.size()));
      // Resolver #1 ended without a first name server.
      if (in_first && rest != "1") return std::nullopt;
      // The whole rest is compared, so "resolver #10" doesn't count as the first. A repeated
      // "resolver #1" keeps the search going.
      in_first = rest == "1";
    } else if (in_first && line.starts_with(kNameserver)) {
      std::string_view rest = line.substr(kNameserver.size());
      while (!rest.empty() &&
             (rest.front() == ' ' || rest.front() == ':' || rest.front() == '\t')) {
        rest.remove_prefix(1);
      }
      const auto words = base::split_unicode_space(rest);
      if (!words.empty()) return std::string(words.front());
    }
  }
  return std::nullopt;
}

RouteState default_route_state_within(milliseconds limit) {
  auto output = run_capture(kRoute, {"-n", "get", "default"}, limit);
  // A time-out, a failed start or any other complaint gives kUnknown, so that a caller can tell
  // being offline from not having found out.
  if (!output) {
    // route says so when there is no default route at all.
    return output.error().said("not in table") ? RouteState::kOffline : RouteState::kUnknown;
  }
  std::optional<std::string> interface;
  for (std::string_view line : base::text::lines_of(*output)) {
    // The lines are indented to line up their colons.
    const std::string_view stripped = base::trim_unicode_space(line);
    constexpr std::string_view kInterface = "interface:";
    if (!stripped.starts_with(kInterface)) continue;
    std::string value = trimmed(stripped.substr(kInterface.size()));
    if (!value.empty()) {
      interface = std::move(value);
      break;
    }
  }
  const bool has_gateway = output->find("gateway:") != std::string::npos;
  // Online needs a gateway line and an interface other than the loopback. A successful run that
  // prints nothing therefore counts as offline.
  return has_gateway && interface && *interface != "lo0" ? RouteState::kOnline
                                                         : RouteState::kOffline;
}

ProbeOutcome system_resolves(steady_clock::time_point deadline) {
  const milliseconds flush_budget = budget_within(deadline, milliseconds(300));
  // The result is ignored because the query can go ahead without a flush. The cap of 300 ms stops
  // a hanging flush from using up the time for the queries.
  if (flush_budget.count() > 0) (void)run_capture(kDscacheutil, {"-flushcache"}, flush_budget);
  const std::vector<std::string> query = {"-q", "host", "-a", "name", std::string(kProbeHost)};
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Worked out anew for each attempt. If the first query hangs with 1800 ms left, it is killed
    // after 1500 ms and the second gets about 300 ms.
    const milliseconds budget = budget_within(deadline, kToolBudget);
    if (budget.count() == 0) return ProbeOutcome::kTimedOut;
    auto output = run_capture(kDscacheutil, query, budget);
    if (output && output->find("ip_address:") != std::string::npos) return ProbeOutcome::kResolves;
    // Whatever went wrong the first time, the query is repeated once, and the second attempt alone
    // decides which failure is reported.
    if (attempt == 0) continue;
    if (output) return ProbeOutcome::kNoAnswer;
    return output.error().kind == ToolError::Kind::kTimedOut ? ProbeOutcome::kTimedOut
                                                             : ProbeOutcome::kCommandFailed;
  }
  return ProbeOutcome::kCommandFailed;
}

}  // namespace zorv_tun::helper::macos::dns
