/*
 * Tests the scutil layer in two ways. The parsers get literal tool output, while the ScutilLayer
 * tests run simulated tools in a sandbox, so that starting, feeding, waiting and parsing are
 * covered together. A test sets up the simulated store or a tool's knobs, calls the layer, and
 * compares the returned value, the error text or the recorded calls. The steps inside a test build
 * on each other's store and knobs, so their order matters.
 */
#include "helper/dns/scutil.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/sandbox.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace zorv_tun::helper::macos::dns {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The service that the simulated store names as primary before a test changes anything.
constexpr const char* kWifi = "5E1D2F6A-3B4C-4D5E-8F90-A1B2C3D4E5F6";

class ScutilLayer : public ::testing::Test {
 protected:
  // `env` is a member, so the sandbox already exists when this body runs.
  ScutilLayer() { zorv_tun::testing::install_test_identity(); }

  // Puts a dictionary into the simulated dynamic store, as configd would.
  void store(const std::string& key, const base::json& dict) {
    // Replaces the whole dictionary under the key and leaves other keys alone. A failed ASSERT in
    // a helper ends only the helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(zorv_sim::update_state("scutil", [&](base::json& s) { s["store"][key] = dict; }));
  }
  void unstore(const std::string& key) {
    // Removes the key itself, which scutil reports differently from an empty dictionary.
    ASSERT_TRUE(zorv_sim::update_state("scutil", [&](base::json& s) { s["store"].erase(key); }));
  }
  std::string dns_key(const std::string& service) {
    return "State:/Network/Service/" + service + "/DNS";
  }

  // gtest builds a new fixture for each test, so changes to the store and the knobs don't carry
  // over to the next one.
  zorv_sim::testing::SandboxEnv env;
};

TEST(ParseShow, ReadsScalarsArraysAndSkipsTheRest) {
  struct Case {
    const char* name;
    const char* output;
    std::vector<std::pair<std::string, std::string>> scalars;
    std::vector<std::pair<std::string, Lines>> arrays;
  };
  // An empty value is treated differently in the two places: "1 : " inside an array stays as an
  // empty item, while the scalar "Empty : " is dropped. The first case also has a "\r\n" line end,
  // which must not become part of "ABC".
  const Case cases[] = {
      {"flat dictionary",
       "<dictionary> {\n  PrimaryInterface : en0\n  PrimaryService : ABC\r\n}\n",
       {{"PrimaryInterface", "en0"}, {"PrimaryService", "ABC"}},
       {}},
      {"arrays with an empty item",
       "<dictionary> {\n  SearchDomains : <array> {\n    0 : lan\n    1 : \n  }\n"
       "  ServerAddresses : <array> {\n    0 : 192.168.1.1\n    1 : 8.8.8.8\n  }\n}\n",
       {},
       {{"SearchDomains", {"lan", ""}}, {"ServerAddresses", {"192.168.1.1", "8.8.8.8"}}}},
      {"nested dictionary reads as this level",
       "<dictionary> {\n  Outer : <dictionary> {\n    Inner : value\n  }\n  Top : x\n}\n",
       {{"Inner", "value"}, {"Top", "x"}},
       {}},
      {"missing key", "  No such key\n", {}, {}},
      {"array never closed is dropped", "<dictionary> {\n  A : <array> {\n    0 : x\n", {}, {}},
      {"values kept as printed",
       "<dictionary> {\n  Key :  a : b \n  Empty : \n}\n",
       {{"Key", "a : b"}},
       {}},
  };
  for (const Case& c : cases) {
    const ScutilDict dict = parse_show(c.output);
    // Both lists are compared in printed order, not as sets.
    EXPECT_EQ(dict.scalars, c.scalars) << c.name;
    EXPECT_EQ(dict.arrays, c.arrays) << c.name;
  }
  // The lookups differ for a missing name: an array gives an empty list, a scalar gives nothing.
  const ScutilDict dict = parse_show("<dictionary> {\n  K : <array> {\n    0 : a\n  }\n}\n");
  EXPECT_EQ(dict.array("K"), Lines{"a"});
  EXPECT_EQ(dict.array("Missing"), Lines{});
  EXPECT_EQ(dict.scalar("Missing"), std::nullopt);
}

TEST_F(ScutilLayer, ReadsServicesAndGlobalDnsFromTheTool) {
  // Without a deadline only the tool budget limits the run.
  EXPECT_EQ(primary_service_within(std::nullopt).value(), kWifi);
  const ServiceDns wifi = read_service_dns_within(kWifi, std::nullopt).value();
  EXPECT_EQ(wifi.servers, (Lines{"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(wifi.search_domains, Lines{"lan"});
  EXPECT_TRUE(wifi.present);
  // The global DNS follows the primary service unless the store holds its own entry.
  EXPECT_EQ(global_dns_servers_within(std::nullopt).value(), (Lines{"192.168.1.1", "8.8.8.8"}));
  store("State:/Network/Global/DNS", {{"ServerAddresses", {"9.9.9.9"}}});
  EXPECT_EQ(global_dns_servers_within(std::nullopt).value(), Lines{"9.9.9.9"});

  // "NOPE" is a well-formed id, so scutil does run and reports the missing key in words. That has
  // to come back as "no entry" and not as an error.
  const ServiceDns none = read_service_dns_within("NOPE", std::nullopt).value();
  EXPECT_FALSE(none.present);
  EXPECT_TRUE(none.servers.empty());
  EXPECT_TRUE(none.search_domains.empty());

  // An entry without servers must still count as present.
  store(dns_key("OTHER"), {{"SearchDomains", {"corp"}}});
  const ServiceDns no_servers = read_service_dns_within("OTHER", std::nullopt).value();
  EXPECT_TRUE(no_servers.present);
  EXPECT_TRUE(no_servers.servers.empty());
  EXPECT_EQ(no_servers.search_domains, Lines{"corp"});

  auto listed = scutil_script_within(kListDnsScript, std::nullopt);
  ASSERT_TRUE(listed);
  // The global entry stored above has to stay out of this list, since its key lacks the service
  // prefix.
  EXPECT_EQ(service_dns_keys(*listed), (Lines{kWifi, "OTHER"}));
  // Subkey 0 has exactly the shortest length allowed, prefix and suffix with nothing between, and
  // is dropped for its empty id. Subkey 1 has a blank in the id, subkey 2 the wrong prefix, and
  // the last line no "=". Only subkey 3 is left, without its carriage return.
  EXPECT_EQ(service_dns_keys("  subKey [0] = State:/Network/Service//DNS\n"
                             "  subKey [1] = State:/Network/Service/A B/DNS\n"
                             "  subKey [2] = State:/Network/Global/DNS\n"
                             "  subKey [3] = State:/Network/Service/S1/DNS\r\n"
                             "  no keys.\n"),
            Lines{"S1"});
}

TEST_F(ScutilLayer, PrimaryServiceRefusals) {
  // With the key gone the run itself still succeeds; the error comes from finding no
  // PrimaryService in the output.
  unstore("State:/Network/Global/IPv4");
  EXPECT_EQ(primary_service_within(std::nullopt).error(),
            "读不到当前网络服务（State:/Network/Global/IPv4 没有 PrimaryService）");
  // Here the value is found, but the blank makes it unusable in a script line, so the other error
  // is expected.
  store("State:/Network/Global/IPv4", {{"PrimaryService", "5E1D 2F6A"}});
  EXPECT_EQ(primary_service_within(std::nullopt).error(), "当前网络服务标识不合法：\"5E1D 2F6A\"");
}

TEST_F(ScutilLayer, WritesExactlyTheScriptAndRefusesBadTextsBeforeRunningIt) {
  ASSERT_TRUE(write_service_dns_within("S", {"127.0.0.2", "223.5.5.5"}, {}, std::nullopt));
  // Comparing the whole script also shows that an empty domain list adds no SearchDomains line.
  EXPECT_EQ(zorv_sim::recorded_calls("scutil").back(),
            (Lines{"open", "d.init", "d.add ServerAddresses * 127.0.0.2 223.5.5.5",
                   "set State:/Network/Service/S/DNS"}));
  // scutil prints nothing for a `set`, so the values are confirmed by reading the entry back.
  ASSERT_TRUE(write_service_dns_within(kWifi, {"1.1.1.1"}, {"lan", "corp"}, std::nullopt));
  const ServiceDns written = read_service_dns_within(kWifi, std::nullopt).value();
  EXPECT_EQ(written.servers, Lines{"1.1.1.1"});
  EXPECT_EQ(written.search_domains, (Lines{"lan", "corp"}));

  struct Case {
    const char* name;
    std::string service;
    Lines servers;
    Lines domains;
    const char* error;
  };
  // Unchecked, the value with the line feed would put a `remove` command on a script line of its
  // own. The ideographic space is the three bytes e3 80 80 in UTF-8; its literal is split before
  // the "b" because a hex escape would take that letter as another digit.
  const Case cases[] = {
      {"no servers", kWifi, {}, {}, "拒绝写入空 DNS：机器会完全无法解析"},
      {"blank inside a server",
       kWifi,
       {"8.8.8.8 1.1.1.1"},
       {},
       "DNS 值不合法，拒绝写入：\"8.8.8.8 1.1.1.1\""},
      {"line feed smuggling a command",
       kWifi,
       {"8.8.8.8\nremove State:/Network/Global/IPv4"},
       {},
       "DNS 值不合法，拒绝写入：\"8.8.8.8\\nremove State:/Network/Global/IPv4\""},
      {"empty server", kWifi, {"1.1.1.1", ""}, {}, "DNS 值不合法，拒绝写入：\"\""},
      {"ideographic space in a domain",
       kWifi,
       {"1.1.1.1"},
       {"a\xe3\x80\x80"
        "b"},
       "DNS 值不合法，拒绝写入：\"a\xe3\x80\x80"
       "b\""},
      {"service id with a line feed",
       "S\nremove X",
       {"1.1.1.1"},
       {},
       "当前网络服务标识不合法：\"S\\nremove X\""},
  };
  // Counted after the successful writes above, so any further run in the loop or in the read below
  // shows up in the last check.
  const std::size_t runs = zorv_sim::recorded_calls("scutil").size();
  for (const Case& c : cases) {
    auto result = write_service_dns_within(c.service, c.servers, c.domains, std::nullopt);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_service_dns_within("A B", std::nullopt).error(),
            "当前网络服务标识不合法：\"A B\"");
  EXPECT_EQ(zorv_sim::recorded_calls("scutil").size(), runs) << "a refused text ran scutil";
}

TEST_F(ScutilLayer, ToolFailuresHangsAndSilence) {
  struct Case {
    const char* name;
    base::json knobs;
    Deadline deadline;
    const char* error;
  };
  // "prints nothing" ends with status 0, so it is no tool failure; the empty output simply holds
  // no PrimaryService. The first case also checks that the blanks around the tool's message are
  // trimmed.
  const Case cases[] = {
      {"fails",
       {{"fail", {{"show", {{"exit", 1}, {"stderr", "  session: boom \n"}}}}}},
       std::nullopt,
       "scutil 执行失败：session: boom"},
      {"hangs", {{"hang", {{"show", 60}}}}, std::nullopt, "scutil 超时，已终止"},
      {"hangs past a near deadline",
       {{"hang", {{"show", 60}}}},
       steady_clock::now() + 100ms,
       "scutil 超时，已终止"},
      {"deadline already passed", {}, steady_clock::now() - 1s, "scutil 超时，已终止"},
      {"prints nothing",
       {{"silent", {{"show", true}}}},
       std::nullopt,
       "读不到当前网络服务（State:/Network/Global/IPv4 没有 PrimaryService）"},
  };
  for (const Case& c : cases) {
    env.set_knobs("scutil", c.knobs);
    const auto started = steady_clock::now();
    auto result = primary_service_within(c.deadline);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // The bound is far above the tool budget of 1.5 s, so a slow machine passes, and below the 60
    // of the hang, so a child that is left running does not.
    EXPECT_LT(steady_clock::now() - started, 30s) << c.name << ": not killed at its limit";
  }
  // This listing runs through run_capture and not through a script, and its time-out comes back as
  // no value, without a text.
  env.set_knobs("scutil", {{"hang", {{"--dns", 60}}}});
  EXPECT_EQ(primary_nameserver(), std::nullopt);
}

TEST_F(ScutilLayer, AScriptThatDoesNotReachScutilWholeIsAWriteFailure) {
  // An scutil that exits at once, with status 0, without reading its input, and a script
  // longer than a pipe holds: the write is cut short and must not read as success.
  const std::filesystem::path tool = base::sandbox::system_path(kScutil);
  // Puts a shell script in the place where the layer looks for scutil; it needs the execute
  // permission set below to be started.
  std::filesystem::remove(tool);
  ASSERT_TRUE(base::write_file(tool, "#!/bin/sh\nexit 0\n"));
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // 20000 addresses of 8 characters with blanks between them make 179999 bytes for the server list
  // alone.
  const Lines servers(20000, "10.0.0.1");
  auto result = write_service_dns_within(kWifi, servers, {}, std::nullopt);
  ASSERT_FALSE(result);
  // The failed write is reported before the exit status is looked at, so the status 0 of the
  // script can't hide it.
  EXPECT_EQ(result.error(), "写入 scutil 脚本失败：Broken pipe");
}

TEST_F(ScutilLayer, ResolverOneFirstNameserver) {
  // Goes the whole way from the "--dns" run to the parsed address; the table in the next test
  // covers the parser alone.
  EXPECT_EQ(primary_nameserver(), "192.168.1.1");
  // Resolver #1 without name servers: resolver #2 follows and the answer is nothing.
  store(dns_key(kWifi), {{"SearchDomains", {"lan"}}});
  EXPECT_EQ(primary_nameserver(), std::nullopt);
  // The entry stored above still has no servers, so this address can only come from the knob.
  env.set_knobs("scutil", {{"resolver1", {"10.0.0.53"}}});
  EXPECT_EQ(primary_nameserver(), "10.0.0.53");
}

TEST(Resolver1Nameserver, ReadsOnlyResolverOne) {
  struct Case {
    const char* name;
    const char* listing;
    std::optional<std::string> server;
  };
  // In "empty value" the nameserver line yields no word, the repeated "resolver #1" keeps the
  // search open, and the end of the text gives nothing. In the last case resolver #2 comes first
  // and must not end the search, because resolver #1 hasn't been seen yet.
  const Case cases[] = {
      {"first name server", "DNS configuration\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n",
       "192.168.1.1"},
      {"no name server before resolver #2",
       "resolver #1\n  search domain[0] : lan\n\nresolver #2\n  nameserver[0] : 10.0.0.1\n",
       std::nullopt},
      {"extra colons and words", "resolver #1\n  nameserver[0]::: 1.1.1.1 (x)\r\n", "1.1.1.1"},
      {"second name server only", "resolver #1\n  nameserver[1] : 8.8.8.8\n", std::nullopt},
      {"empty value", "resolver #1\n  nameserver[0] :\nresolver #1\n", std::nullopt},
      {"scoped section repeats resolver #1",
       "resolver #2\n  nameserver[0] : 9.9.9.9\nresolver #1\n  nameserver[0] : 4.4.4.4\n",
       "4.4.4.4"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolver1_nameserver(c.listing), c.server) << c.name;
}

TEST_F(ScutilLayer, DefaultRouteStates) {
  EXPECT_EQ(default_route_state_within(1s), RouteState::kOnline);
  // Takes out whatever default route there is before adding the new one, so repeated calls never
  // leave two of them.
  auto set_default = [&](const char* netif, bool present) {
    ASSERT_TRUE(zorv_sim::update_state("net", [&](base::json& s) {
      base::json kept = base::json::array();
      for (const auto& r : s["routes"]) {
        if (r["destination"] != "default") kept.push_back(r);
      }
      if (present) {
        kept.push_back({{"destination", "default"},
                        {"gateway", "127.0.0.1"},
                        {"flags", "UGSc"},
                        {"netif", netif},
                        {"expire", ""}});
      }
      s["routes"] = kept;
    }));
  };
  // This route does have a gateway, so only the loopback interface can make the answer kOffline.
  set_default("lo0", true);
  EXPECT_EQ(default_route_state_within(1s), RouteState::kOffline) << "default through lo0";
  set_default("en0", false);
  EXPECT_EQ(default_route_state_within(1s), RouteState::kOffline) << "not in table";
  // The route is back in place, so the answers below come from how the tool behaves and not from a
  // missing route.
  set_default("en0", true);
  env.set_knobs("route",
                {{"fail", {{"get", {{"exit", 1}, {"stderr", "route: sysctl failed\n"}}}}}});
  // The message lacks "not in table", the only complaint that is read as offline.
  EXPECT_EQ(default_route_state_within(1s), RouteState::kUnknown) << "other failure";
  env.set_knobs("route", {{"hang", {{"get", 60}}}});
  // A killed run has no exit status, so its output isn't searched and the state stays unknown.
  EXPECT_EQ(default_route_state_within(100ms), RouteState::kUnknown) << "hangs";
  env.set_knobs("route", {{"silent", {{"get", true}}}});
  // Status 0 without any output is no failure: neither a gateway nor an interface is found, which
  // reads as offline.
  EXPECT_EQ(default_route_state_within(1s), RouteState::kOffline) << "prints nothing";
}

TEST_F(ScutilLayer, NameResolutionProbe) {
  struct Case {
    const char* name;
    base::json knobs;
    ProbeOutcome outcome;
    // The default leaves room for the slowest course: a flush of 300 ms and two queries of 1.5 s
    // each take 3.3 s.
    std::chrono::milliseconds within = 5s;
  };
  // "no server answers" differs from "query fails" in that the tool ends with status 0 but prints
  // no address. With "query hangs" the deadline is 1.8 s away, so about 0.3 s remain for the
  // second query.
  const Case cases[] = {
      {"resolves", base::json::object(), ProbeOutcome::kResolves},
      {"no server answers", {{"unreachable", {"192.168.1.1", "8.8.8.8"}}}, ProbeOutcome::kNoAnswer},
      // The first query is killed at the tool budget, the second at the deadline just after.
      {"query hangs", {{"hang", {{"-q", 60}}}}, ProbeOutcome::kTimedOut, kToolBudget + 300ms},
      {"query fails", {{"fail", {{"-q", {{"exit", 2}}}}}}, ProbeOutcome::kCommandFailed},
      // A tool's own words are no time-out of ours.
      {"query fails saying 超时",
       {{"fail", {{"-q", {{"exit", 2}, {"stderr", "查询超时\n"}}}}}},
       ProbeOutcome::kCommandFailed},
      {"flush hangs, query answers", {{"hang", {{"-flushcache", 60}}}}, ProbeOutcome::kResolves},
  };
  for (const Case& c : cases) {
    env.set_knobs("dscacheutil", c.knobs);
    // The deadline is set here, at the start of each case, so the time spent on earlier cases
    // doesn't count against it.
    EXPECT_EQ(system_resolves(steady_clock::now() + c.within), c.outcome) << c.name;
  }
  // Past its deadline the probe runs nothing at all.
  env.set_knobs("dscacheutil", base::json::object());
  // The count covers the flush as well as the queries, so neither may have been started.
  const std::size_t runs = zorv_sim::recorded_calls("dscacheutil").size();
  EXPECT_EQ(system_resolves(steady_clock::now() - 1ms), ProbeOutcome::kTimedOut);
  EXPECT_EQ(zorv_sim::recorded_calls("dscacheutil").size(), runs);
  EXPECT_EQ(label(ProbeOutcome::kTimedOut), "超时");
  EXPECT_EQ(label(ProbeOutcome::kNoAnswer), "无输出");
  EXPECT_EQ(label(ProbeOutcome::kCommandFailed), "命令失败");
}

TEST_F(ScutilLayer, OtherToolFailureTexts) {
  env.set_knobs("route",
                {{"fail", {{"get", {{"exit", 3}, {"stdout", " out \n"}, {"stderr", "err\n"}}}}}});
  // The error is compared through its text. The output " out \n" and the message "err\n" are
  // trimmed and end up on one line with a single blank between them.
  EXPECT_EQ(run_capture("/sbin/route", {"-n", "get", "default"}, 1s).error(),
            "/sbin/route 退出失败：out err");
  // A program that can't be started gives the system's reason, with no exit status or output
  // involved.
  EXPECT_EQ(run_capture("/sbin/no-such", {}, 1s).error(),
            "无法执行 /sbin/no-such：No such file or directory");
}

}  // namespace
}  // namespace zorv_tun::helper::macos::dns
