/*
 * Runs the macOS proxy layer against a simulated networksetup whose state is a JSON file in a
 * per-test sandbox. Tests seed that file, call the layer, then compare either the file or the
 * recorded argument lists with what is expected. Knobs make single commands fail, fall silent or
 * answer with chosen text. The restore tests follow one order: seed, capture the backup, apply
 * port 17890, disturb the state, restore. The last two tests check only the backup's JSON form and
 * run no tool.
 */
#include "sysproxy/macos_wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/log.h"
#include "base/testing/capture_sink.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::proxy::macos_wire {
namespace {

namespace fs = std::filesystem;
using zorv_sim::testing::SandboxEnv;

// Must name the port the tests hand to `apply`: restore recognises a setting as the lease's by
// comparing it with this text.
const std::string kLease = "127.0.0.1:17890";

// One proxy setting in the simulated tool's state form. All four members are filled in because
// tests compare whole objects with the state the tool leaves.
base::json proxy(bool enabled, const std::string& server, int port) {
  return base::json{
      {"enabled", enabled}, {"server", server}, {"port", port}, {"authenticated", false}};
}

// One network service in the state form. `enabled` here is the service itself, not its proxies: a
// disabled service can still hold switched-on proxies, which the round-trip test relies on.
base::json service(const std::string& name, bool enabled, base::json web, base::json secure,
                   base::json socks, base::json auto_proxy) {
  return base::json{{"name", name},     {"enabled", enabled}, {"web", web},
                    {"secure", secure}, {"socks", socks},     {"auto_proxy", auto_proxy}};
}

// Also the form a setting has once its endpoint was cleared or an empty backup was put back, so it
// serves as an expected value as well as a starting one.
base::json off() { return proxy(false, "", 0); }
// The null URL is read back as an empty string, so a capture of this gives `AutoProxy{false, ""}`.
base::json auto_off() { return base::json{{"enabled", false}, {"url", nullptr}}; }

class MacosWireTest : public ::testing::Test {
 protected:
  // Replaces the whole service list. A failed ASSERT leaves only this helper, so a caller that
  // must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
  void set_services(const std::vector<base::json>& services) {
    auto written = base::write_file(sandbox.state_dir() / "networksetup.json",
                                    base::json{{"services", base::json(services)}}.dump(2));
    ASSERT_TRUE(written) << written.error().message;
  }
  // Deletes the record of runs, so that a later `calls()` holds only what ran after this point.
  // Removing a file that does not exist is no error.
  void forget_calls() { fs::remove(sandbox.state_dir() / "networksetup.calls"); }
  // Every networksetup argument list run so far, in order.
  static std::vector<std::vector<std::string>> calls() {
    return zorv_sim::recorded_calls("networksetup");
  }
  // Sets the answer of one command. With exit 0 and a stdout text it is no failure at all but a
  // way to feed the parser any output. Tests take it back by setting an empty knob object.
  void fail_with(const std::string& command, const base::json& failure) {
    sandbox.set_knobs("networksetup", base::json{{"fail", {{command, failure}}}});
  }

  // A member, so each test gets a fresh state directory: the framework builds a new fixture object
  // for every test.
  SandboxEnv sandbox;
};

// Of the four kinds of line only one yields a name: the heading, the starred (disabled) service
// and the blank line are dropped, and "  Wi-Fi  " loses its surrounding spaces.
TEST_F(MacosWireTest, ListingKeepsOnlyEnabledServiceNames) {
  fail_with(
      "-listallnetworkservices",
      {{"exit", 0},
       {"stdout",
        "An asterisk (*) denotes that a network service is disabled.\n  Wi-Fi  \n*Bridge\n\n"}});
  auto services = list_services();
  ASSERT_TRUE(services) << services.error();
  EXPECT_EQ(*services, std::vector<std::string>{"Wi-Fi"});
}

// A disabled service is not walked, which leaves nothing to work on. Each function must report
// that as an error: an empty success would read as "no proxy set" or "applied".
TEST_F(MacosWireTest, EveryServiceDisabledFailsEachWalk) {
  set_services({service("Wi-Fi", false, off(), off(), off(), auto_off())});
  const std::string expected = "networksetup reported no enabled network services";
  EXPECT_EQ(capture().error(), expected);
  EXPECT_EQ(apply(17890).error(), expected);
  EXPECT_EQ(current().error(), expected);
  EXPECT_EQ(active_endpoints().error(), expected);
  EXPECT_EQ(clear_stale_endpoints(17890, 17899).error(), expected);
}

TEST_F(MacosWireTest, FailureTexts) {
  struct Case {
    const char* name;
    base::json failure;
    std::string expected;
  };
  // The rules behind the texts: output is trimmed, stderr is used before stdout, the rights
  // phrases match in any letter case, and "** Error" in the output is a failure even when the exit
  // code is 0.
  const std::vector<Case> cases = {
      {"must be root in any case",
       {{"exit", 1}, {"stderr", "  You MUST BE ROOT to do that.\n"}},
       "networksetup -setwebproxy needs administrator rights: You MUST BE ROOT to do that."},
      {"not authorized",
       {{"exit", 14}, {"stderr", "Not Authorized"}},
       "networksetup -setwebproxy needs administrator rights: Not Authorized"},
      {"error text with exit 0",
       {{"exit", 0}, {"stdout", "** Error: The parameters were not valid.\n"}},
       "networksetup -setwebproxy failed: ** Error: The parameters were not valid."},
      {"empty stderr uses stdout",
       {{"exit", 4}, {"stdout", "something broke\n"}},
       "networksetup -setwebproxy failed: something broke"},
  };
  // `kWeb` is set through "-setwebproxy", so that command is the one made to fail and the one each
  // message names.
  for (const auto& c : cases) {
    fail_with("-setwebproxy", c.failure);
    auto result = set_endpoint("Wi-Fi", ProxyKind::kWeb, "127.0.0.1", 17890);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST_F(MacosWireTest, ReadingToleratesOddLines) {
  struct Case {
    const char* output;
    Setting expected;
  };
  // A port that is no whole 16-bit number reads as 0: "8080x" has a trailing letter and 70000 is
  // above 65535, while "+3128" gives 3128. The Enabled value matches in any letter case. In the
  // fourth case the second Server line wins over the first, giving "b".
  const std::vector<Case> cases = {
      {"Enabled: YES\nServer: proxy.lan\nPort: 8080\nAuthenticated Proxy Enabled: 0\n",
       {true, "proxy.lan", 8080}},
      {"Enabled: No\nPort: 8080x\n", {false, "", 0}},
      {"Enabled: yes\nServer: a\nPort: 70000\n", {true, "a", 0}},
      {"Enabled: Yes\nServer: a\nPort: +3128\nServer: b\n", {true, "b", 3128}},
      // Only the line that begins with "Enabled:" counts, not the authentication line.
      {"Enabled: No\nAuthenticated Proxy Enabled: Yes\n", {false, "", 0}},
  };
  for (const auto& c : cases) {
    // Exit 0 makes the text count as a normal answer, so this tests the parsing and not the error
    // path.
    fail_with("-getwebproxy", {{"exit", 0}, {"stdout", c.output}});
    auto setting = read(ProxyKind::kWeb, "Wi-Fi");
    ASSERT_TRUE(setting) << c.output;
    EXPECT_EQ(*setting, c.expected) << c.output;
  }
}

// A read the tool answers with nothing (or without its "Enabled:" line) says nothing about the
// setting: taken for "off", it would put a switched-off proxy into the backup in place of the
// user's, and make a restore skip a service still pointing at the local port, then report
// success.
TEST_F(MacosWireTest, AnAnswerWithoutItsEnabledLineIsNoReading) {
  const base::json pac = {{"enabled", true}, {"url", "http://wpad/p.pac"}};
  const std::vector<base::json> before = {service("Wi-Fi", true, proxy(true, "corp", 3128),
                                                  proxy(true, "s", 443), proxy(true, "socks", 1080),
                                                  pac)};
  set_services(before);
  const auto backup = capture();
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_TRUE(apply(17890));
  // The state every failed restore below must leave untouched.
  const auto applied = sandbox.state("networksetup")["services"];

  struct Case {
    const char* command;
    base::json answer;
  };
  // Each of the four read commands is silenced in turn. The last case answers, but with a Server
  // line only, which must count the same as silence.
  const Case cases[] = {
      {"-getwebproxy", {{"silent", {{"-getwebproxy", true}}}}},
      {"-getsecurewebproxy", {{"silent", {{"-getsecurewebproxy", true}}}}},
      {"-getsocksfirewallproxy", {{"silent", {{"-getsocksfirewallproxy", true}}}}},
      {"-getautoproxyurl", {{"silent", {{"-getautoproxyurl", true}}}}},
      {"-getwebproxy", {{"fail", {{"-getwebproxy", {{"exit", 0}, {"stdout", "Server: corp\n"}}}}}}},
  };
  for (const Case& c : cases) {
    sandbox.set_knobs("networksetup", c.answer);
    const std::string expected = fmt::format("networksetup {} failed: ", c.command);
    const auto captured = capture();
    ASSERT_FALSE(captured) << c.command << ": " << captured->dump();
    EXPECT_TRUE(captured.error().starts_with(expected)) << captured.error();
    const auto unfinished = unfinished_settings(*backup, kLease);
    ASSERT_FALSE(unfinished) << c.command << ": " << *unfinished;
    // The failure must come before the first write. That holds for "-getautoproxyurl" too, so a
    // service's settings have to be read completely before one of them is written; otherwise the
    // comparison with `applied` below would fail.
    const auto restored = restore(*backup, kLease);
    ASSERT_FALSE(restored) << c.command << ": the restore reported success";
    EXPECT_TRUE(restored.error().starts_with(expected)) << restored.error();
    EXPECT_FALSE(read_for_recovery(*backup, kLease)) << c.command;
    EXPECT_EQ(sandbox.state("networksetup")["services"], applied) << c.command;
  }
  // With the knobs gone the same backup restores fully, so the failed attempts cost nothing and a
  // retry is enough.
  sandbox.set_knobs("networksetup", base::json::object());
  ASSERT_TRUE(restore(*backup, kLease));
  EXPECT_EQ(sandbox.state("networksetup")["services"], base::json(before));
}

// A backed-up service counts as deleted only when a listing of the tool leaves it out: a
// listing that names no service at all (the tool printed nothing) proves nothing, and taken
// for one it made a restore pass over every service and report success.
TEST_F(MacosWireTest, AListingThatNamesNoServiceIsNoProofOfADeletedOne) {
  const std::vector<base::json> before = {
      service("Wi-Fi", true, proxy(true, "corp", 3128), off(), off(), auto_off())};
  set_services(before);
  const auto backup = capture();
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_TRUE(apply(17890));
  const auto applied = sandbox.state("networksetup")["services"];

  struct Case {
    const char* name;
    base::json knobs;
  };
  // In the second case the failed read raises the question whether Wi-Fi still exists. The empty
  // listing cannot answer it, so the failure has to stand instead of the service being skipped.
  const Case cases[] = {
      {"the tool prints nothing", {{"silent", {{"*", true}}}}},
      {"a read fails, the listing prints nothing",
       {{"fail", {{"-getwebproxy", {{"exit", 1}, {"stderr", "boom"}}}}},
        {"silent", {{"-listallnetworkservices", true}}}}},
  };
  for (const Case& c : cases) {
    sandbox.set_knobs("networksetup", c.knobs);
    EXPECT_FALSE(restore(*backup, kLease)) << c.name << ": the restore reported success";
    const auto unfinished = unfinished_settings(*backup, kLease);
    EXPECT_FALSE(unfinished) << c.name << ": " << *unfinished;
    EXPECT_EQ(sandbox.state("networksetup")["services"], applied) << c.name;
  }
  sandbox.set_knobs("networksetup", base::json::object());
  ASSERT_TRUE(restore(*backup, kLease));
  EXPECT_EQ(sandbox.state("networksetup")["services"], base::json(before));
}

TEST_F(MacosWireTest, CaptureApplyRestoreRoundTripsEveryEnabledService) {
  // Covers the forms a backup has to carry: a proxy that is on, one that is off but keeps its
  // server, an empty one, and an automatic proxy with and without a URL. The third service is
  // disabled and must stay out of it all.
  const std::vector<base::json> services = {
      service("Wi-Fi", true, proxy(true, "proxy.corp", 3128), proxy(false, "secure.corp", 443),
              off(), base::json{{"enabled", true}, {"url", "http://wpad.corp/proxy.pac"}}),
      service("Ethernet", true, off(), off(), proxy(true, "localhost", 1080), auto_off()),
      service("Thunderbolt Bridge", false, proxy(true, "10.0.0.1", 1), off(), off(), auto_off()),
  };
  set_services(services);

  auto backup = capture();
  ASSERT_TRUE(backup) << backup.error();
  auto payload = payload_from_json(*backup);
  ASSERT_TRUE(payload) << payload.error();
  // Three services are seeded, but only the two enabled ones are captured.
  ASSERT_EQ(payload->services.size(), 2u);
  EXPECT_EQ(payload->services[0].auto_proxy, (AutoProxy{true, "http://wpad.corp/proxy.pac"}));
  EXPECT_EQ(payload->services[1].auto_proxy, (AutoProxy{false, ""}));
  // The first switched-on setting of the backup, here the web proxy of Wi-Fi.
  EXPECT_EQ(original_endpoint(*backup), "proxy.corp:3128");

  ASSERT_TRUE(apply(17890));
  EXPECT_EQ(current().value(), "127.0.0.1:17890");
  // Two enabled services with three proxy kinds each give six endpoints, repeated and not merged.
  EXPECT_EQ(active_endpoints().value(), std::vector<std::string>(6, "127.0.0.1:17890"));
  const auto applied = sandbox.state("networksetup")["services"];
  EXPECT_EQ(applied[0]["auto_proxy"]["enabled"], false);
  EXPECT_EQ(applied[2], services[2]) << "a disabled service is never touched";

  auto restored = restore(*backup, kLease);
  ASSERT_TRUE(restored) << restored.error();
  // Compares everything, including the switched-off "secure.corp": its server and port must come
  // back although the proxy ends up off.
  EXPECT_EQ(sandbox.state("networksetup")["services"], base::json(services));
  EXPECT_EQ(unfinished_settings(*backup, kLease), 0u);
}

// Only what the apply or a cut-off restore left is written back: a setting someone else
// changed meanwhile stays theirs, and a setting already back is not written again.
TEST_F(MacosWireTest, RestoreWritesOnlyWhatIsOursAndNotYetBack) {
  const base::json pac = {{"enabled", true}, {"url", "http://wpad/p.pac"}};
  // What the apply leaves of `pac`: the switch goes off but the URL stays, so restoring it needs
  // the switch back on.
  const base::json off_pac = {{"enabled", false}, {"url", "http://wpad/p.pac"}};
  const std::vector<base::json> before = {
      service("Wi-Fi", true, proxy(true, "corp", 3128), proxy(false, "s", 443), off(), pac)};
  set_services(before);
  const auto backup = capture();
  ASSERT_TRUE(backup);
  ASSERT_TRUE(apply(17890));
  EXPECT_EQ(unfinished_settings(*backup, kLease), 4u) << "three endpoints and the PAC";

  struct Case {
    const char* name;
    base::json web;     // what the web proxy is when the restore runs
    base::json secure;  // what the secure proxy is
    std::uint32_t unfinished;
    base::json web_after;
    base::json secure_after;
    // A service someone else changed keeps the automatic proxy as the apply left it.
    base::json auto_after;
  };
  // How the counts come about, with socks still at the lease in each case. Foreign web: secure and
  // socks remain, 2, and the PAC is left alone. Own server switched on: web is already back, so
  // secure, socks and PAC, 3. No server: all three proxies and the PAC, 4. Switched off by
  // someone: a setting that is off is not ours even at the lease's address, secure is already
  // back, so only socks, 1.
  const Case cases[] = {
      {"someone else's web proxy stays", proxy(true, "other", 8080),
       proxy(true, "127.0.0.1", 17890), 2, proxy(true, "other", 8080), proxy(false, "s", 443),
       off_pac},
      {"the backup's own server switched on: cut before its state", proxy(true, "corp", 3128),
       proxy(true, "s", 443), 3, proxy(true, "corp", 3128), proxy(false, "s", 443), pac},
      {"switched on with no server: cut before its state", proxy(true, "", 0),
       proxy(true, "127.0.0.1", 17890), 4, proxy(true, "corp", 3128), proxy(false, "s", 443), pac},
      {"someone switched a proxy off", proxy(false, "127.0.0.1", 17890), proxy(false, "s", 443), 1,
       proxy(false, "127.0.0.1", 17890), proxy(false, "s", 443), off_pac},
  };
  for (const Case& c : cases) {
    // Each case starts from the applied state again, because the restore of the case before has
    // changed it.
    ASSERT_TRUE(apply(17890)) << c.name;
    auto state = sandbox.state("networksetup");
    // Written straight into the state file, so that a half-finished or foreign state can be set up
    // exactly, without the tool's own side effects.
    state["services"][0]["web"] = c.web;
    state["services"][0]["secure"] = c.secure;
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "networksetup.json", state.dump(2)));
    EXPECT_EQ(unfinished_settings(*backup, kLease), c.unfinished) << c.name;
    ASSERT_TRUE(restore(*backup, kLease)) << c.name;
    const auto after = sandbox.state("networksetup")["services"][0];
    EXPECT_EQ(after["web"], c.web_after) << c.name;
    EXPECT_EQ(after["secure"], c.secure_after) << c.name;
    EXPECT_EQ(after["socks"], off()) << c.name;
    EXPECT_EQ(after["auto_proxy"], c.auto_after) << c.name;
    // Zero even where a foreign setting was kept: such a setting does not count as unfinished, or
    // a restore beside it could never be finished.
    EXPECT_EQ(unfinished_settings(*backup, kLease), 0u) << c.name;
  }
}

// A recovery reads the settings once, decides from that reading and restores from it: the
// reading must answer what the two reads it stands for answer, and the restore from it must
// write what a restore that reads for itself writes, without running a read again.
TEST_F(MacosWireTest, OneReadingServesTheDecisionAndTheRestore) {
  const base::json pac = {{"enabled", true}, {"url", "http://wpad/p.pac"}};
  // Wi-Fi has a PAC to switch back on, Ethernet a proxy of another kind, and USB LAN nothing, so
  // the reading has to handle services with different amounts of work.
  const std::vector<base::json> before = {
      service("Wi-Fi", true, proxy(true, "corp", 3128), proxy(false, "s", 443), off(), pac),
      service("Ethernet", true, off(), off(), proxy(true, "socks.corp", 1080), auto_off()),
      service("USB LAN", true, off(), off(), off(), auto_off())};
  set_services(before);
  const auto backup = capture();
  ASSERT_TRUE(backup);
  ASSERT_TRUE(apply(17890));
  const auto applied = sandbox.state("networksetup")["services"];

  struct Case {
    const char* name;
    std::function<void(base::json&)> change;  // of the applied services
  };
  // The last case pulls the two service sets apart. USB LAN is in the backup but no longer
  // enabled, so it needs a read of its own; Thunderbolt Bridge is enabled but not in the backup,
  // so it counts among the active endpoints and must not be restored.
  const Case cases[] = {
      {"as the apply left them", [](base::json&) {}},
      {"someone else's proxy on one service",
       [](base::json& s) { s[0]["web"] = proxy(true, "other", 8080); }},
      {"a restore cut off after the first service", [&](base::json& s) { s[0] = before[0]; }},
      {"already back", [&](base::json& s) { s = base::json(before); }},
      {"a service of the backup disabled since, a new one enabled",
       [](base::json& s) {
         s[2]["enabled"] = false;
         s.push_back(service("Thunderbolt Bridge", true, proxy(true, "127.0.0.1", 17890), off(),
                             off(), auto_off()));
       }},
  };
  // Works on a copy of `applied`, so the changes of one case never reach the next. The record is
  // cleared last, which makes a later `calls()` cover only the step under test.
  auto set_state = [&](const Case& c) {
    base::json services = applied;
    c.change(services);
    ASSERT_NO_FATAL_FAILURE(set_services(services.get<std::vector<base::json>>()));
    forget_calls();
  };
  // Keeps the runs that change settings, in order, so that two restores can be compared write by
  // write as well as by their final state.
  auto writes = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) {
      if (call.at(0).starts_with("-set")) out.push_back(call);
    }
    return out;
  };
  // Each case goes through the same starting state three times: for the two separate reads, for a
  // restore that reads for itself, and for the single reading with the restore that uses it. The
  // first two supply the expected values for the third.
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(set_state(c));
    const auto active = active_endpoints();
    const auto unfinished = unfinished_settings(*backup, kLease);
    ASSERT_TRUE(active && unfinished) << c.name;
    ASSERT_NO_FATAL_FAILURE(set_state(c));
    ASSERT_TRUE(restore(*backup, kLease)) << c.name;
    const auto written = writes();
    const auto restored = sandbox.state("networksetup")["services"];

    ASSERT_NO_FATAL_FAILURE(set_state(c));
    const auto reading = read_for_recovery(*backup, kLease);
    ASSERT_TRUE(reading) << c.name << ": " << reading.error();
    EXPECT_EQ(reading->active, *active) << c.name;
    EXPECT_EQ(reading->unfinished, *unfinished) << c.name;
    const auto reads = calls();
    // Compares each run with every later one. Argument lists include the service name, so the same
    // command for two services is fine, and only a real repeat fails.
    for (std::size_t i = 0; i < reads.size(); ++i) {
      for (std::size_t j = i + 1; j < reads.size(); ++j) {
        EXPECT_NE(reads[i], reads[j]) << c.name << ": read twice";
      }
    }
    forget_calls();
    ASSERT_TRUE(restore(*backup, kLease, *reading)) << c.name;
    EXPECT_EQ(writes(), written) << c.name;
    // The record was cleared after the reading, so equal counts mean that every run of this
    // restore was a write.
    EXPECT_EQ(writes().size(), calls().size()) << c.name << ": the restore read again";
    EXPECT_EQ(sandbox.state("networksetup")["services"], restored) << c.name;
  }
}

TEST_F(MacosWireTest, RestoreOfIncompleteSettingsWarnsAndKeepsThemOn) {
  set_services({service("Wi-Fi", true, proxy(false, "x", 1), off(), off(), auto_off())});
  ASSERT_TRUE(apply(17890));
  // Created after the apply, so the text checked below comes from the restore.
  base::log::CaptureSink log;
  // Two incomplete entries: a web proxy that is on without server or port, and an automatic proxy
  // that is on without a URL. The secure proxy is complete but off, and shows that the others do
  // not stop it from being put back.
  MacPayload payload{
      {ServiceState{"Wi-Fi", {true, "", 0}, {false, "h", 8443}, {}, AutoProxy{true, ""}}}};
  ASSERT_TRUE(restore(to_json(payload), kLease));
  const auto state = sandbox.state("networksetup")["services"][0];
  // The lease's endpoint is gone although the backup has no server to replace it; the switch stays
  // on, as the backup says.
  EXPECT_EQ(state["web"], proxy(true, "", 0));
  EXPECT_EQ(state["secure"], proxy(false, "h", 8443));
  EXPECT_EQ(state["auto_proxy"]["enabled"], true);
  const std::string text = log.text();
  EXPECT_NE(text.find("WARN zorv_cli_lib::proxy::macos_wire Wi-Fi 的 HTTP 代理 备份状态不完整"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Wi-Fi 的自动代理备份不完整（Enabled: Yes 但没有 URL），只按原状态打开开关"),
            std::string::npos)
      << text;
}

TEST_F(MacosWireTest, RestoreWithoutAutoProxyOrServicesRunsOnlyWhatIsNeeded) {
  // With no services in the backup there is nothing to compare, so not even the listing is run.
  ASSERT_TRUE(restore(base::json{{"services", base::json::array()}}, kLease));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(original_endpoint(base::json{{"services", base::json::array()}}), std::nullopt);

  set_services({service("Wi-Fi", true, off(), off(), off(), auto_off())});
  ASSERT_TRUE(apply(17890));
  forget_calls();
  // Without an automatic proxy in the backup the restore may neither read nor write that setting,
  // which the loop below checks.
  MacPayload payload{{ServiceState{"Wi-Fi", {}, {}, {}, std::nullopt}}};
  ASSERT_TRUE(restore(to_json(payload), kLease));
  std::size_t writes = 0;
  for (const auto& call : calls()) {
    const std::string& command = call.at(0);
    EXPECT_FALSE(command.starts_with("-setautoproxy") || command == "-getautoproxyurl")
        << base::json(call).dump();
    if (command.starts_with("-set")) ++writes;
  }
  // Three proxies with two writes each: first the endpoint, then the switch, because writing an
  // endpoint turns the proxy on and the backup wants it off.
  EXPECT_EQ(writes, 6u);
}

TEST_F(MacosWireTest, UnreadableBackupFailsRestoreAndHasNoEndpoint) {
  // The only service lacks its settings. Parsing comes before any run of the tool, so the restore
  // fails with the settings untouched, and the message gives the index and the missing field.
  const base::json bad = {{"services", {{{"service", "Wi-Fi"}}}}};
  auto restored = restore(bad, kLease);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "parse macOS proxy backup: services[0]: missing field `http`");
  EXPECT_EQ(original_endpoint(bad), std::nullopt);
  EXPECT_TRUE(calls().empty());
}

TEST_F(MacosWireTest, ClearStaleEndpointsOnlyTouchesOwnPortRangeOnLoopback) {
  set_services({
      service("A", true, proxy(true, "127.0.0.1", 17891), proxy(true, "127.0.0.1", 7890),
              proxy(true, "localhost", 17899), auto_off()),
      service("B", true, proxy(true, "127.0.0.2", 17891), proxy(false, "127.0.0.1", 17890),
              proxy(true, "LOCALHOST", 17890), auto_off()),
  });
  auto cleared = clear_stale_endpoints(17890, 17899);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2u);
  const auto state = sandbox.state("networksetup")["services"];
  // Clearing empties the server and port as well as switching the proxy off, so no trace of the
  // stale endpoint is left.
  EXPECT_EQ(state[0]["web"], proxy(false, "", 0));
  EXPECT_EQ(state[0]["secure"], proxy(true, "127.0.0.1", 7890));
  EXPECT_EQ(state[0]["socks"], proxy(false, "", 0));
  EXPECT_EQ(state[1]["web"], proxy(true, "127.0.0.2", 17891));
  EXPECT_EQ(state[1]["secure"], proxy(false, "127.0.0.1", 17890));
  EXPECT_EQ(state[1]["socks"], proxy(true, "LOCALHOST", 17890));
}

TEST_F(MacosWireTest, CurrentSkipsEnabledSettingWithoutPort) {
  // The web proxy comes first and is on, but port 0 makes no usable endpoint, so the search goes
  // on to the secure proxy.
  set_services({service("Wi-Fi", true, proxy(true, "a", 0), proxy(true, "127.0.0.1", 8888), off(),
                        auto_off())});
  EXPECT_EQ(current().value(), "127.0.0.1:8888");
}

TEST(MacPayloadJson, KeysAreSortedAndNullAutoProxyIsWritten) {
  MacPayload payload{{ServiceState{"Wi-Fi", {true, "h", 1}, {}, {}, std::nullopt}}};
  // The exact text pins the stored form: unset settings are written out with their defaults, and a
  // missing automatic proxy as an explicit null.
  EXPECT_EQ(to_json(payload).dump(),
            R"({"services":[{"auto_proxy":null,"http":{"enabled":true,"port":1,"server":"h"},)"
            R"("https":{"enabled":false,"port":0,"server":""},"service":"Wi-Fi",)"
            R"("socks":{"enabled":false,"port":0,"server":""}}]})");
}

TEST(MacPayloadJson, ReadingRules) {
  const base::json setting = {{"enabled", true}, {"server", "h"}, {"port", 80}, {"extra", 1}};
  // Varies only the `http` member and keeps the rest valid, so a rejection can only come from that
  // member.
  auto with_http = [&](base::json http) {
    return base::json{
        {"services", {{{"service", "S"}, {"http", http}, {"https", setting}, {"socks", setting}}}}};
  };
  EXPECT_TRUE(payload_from_json(with_http(setting))) << "unknown keys and no auto_proxy are fine";
  // The array form goes by position: service, http, https, socks, automatic proxy, and within a
  // setting enabled, server, port. Both forms may be mixed, as `setting` is an object here.
  auto positional = payload_from_json(base::json::array({base::json::array(
      {base::json::array({"S", {true, "h", 80}, setting, setting, {true, "http://p"}})})}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->services[0].http, (Setting{true, "h", 80}));
  EXPECT_EQ(positional->services[0].auto_proxy, (AutoProxy{true, "http://p"}));

  struct Bad {
    const char* name;
    base::json http;
  };
  // Ports must be checked before they are narrowed to 16 bits: a plain conversion would turn -1
  // into 65535, 65536 into 0 and 1.5 into 1, and accept them all.
  const std::vector<Bad> bad = {
      {"negative port", {{"enabled", true}, {"server", "h"}, {"port", -1}}},
      {"fractional port", {{"enabled", true}, {"server", "h"}, {"port", 1.5}}},
      {"port above 65535", {{"enabled", true}, {"server", "h"}, {"port", 65536}}},
      {"string for boolean", {{"enabled", "yes"}, {"server", "h"}, {"port", 1}}},
      {"missing server", {{"enabled", true}, {"port", 1}}},
  };
  for (const auto& b : bad) EXPECT_FALSE(payload_from_json(with_http(b.http))) << b.name;
}

}  // namespace
}  // namespace zorv_cli_lib::proxy::macos_wire
