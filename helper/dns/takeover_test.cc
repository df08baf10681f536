/*
 * Runs the DNS takeover against a simulated scutil store and checks what lands on the service,
 * what the snapshot keeps and what is logged. The tests seed a service's entry, call the takeover,
 * then read the store and the process-wide snapshot slot, often followed by a restore to see
 * whether the user's servers come back. Because that slot outlives a test, it is emptied around
 * each fixture test and again inside loops that need a fresh snapshot. Knobs on the simulated
 * scutil make writes fail, go missing or leave resolver #1 behind.
 */
#include "helper/dns/takeover.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "helper/dns/restore.h"
#include "helper/dns/saved_file.h"
#include "helper/dns/testing/dns_state.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace zorv_tun::helper::macos::dns {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using helper::testing::kWifi;
using helper::testing::service_servers;
using helper::testing::set_service_dns;

const Lines kTargets = {"127.0.0.2", "223.5.5.5"};

class Takeover : public ::testing::Test {
 protected:
  // The identity has to be in place before a takeover runs, since the snapshot asks for the
  // forwarder and the legacy peer. `env` is a member, so the sandbox already exists when this body
  // creates the snapshot file's directory.
  Takeover() {
    zorv_tun::testing::install_test_identity();
    saved_slot().saved.reset();
    std::filesystem::create_directories(saved_file_path().parent_path());
  }
  // The slot is a function-local static, so a snapshot left here would be taken by the next test
  // for one kept after a failed restore.
  ~Takeover() override { saved_slot().saved.reset(); }

  zorv_sim::testing::SandboxEnv env;
};

TEST_F(Takeover, StoresTheSnapshotAndPutsTheTargetsOnThePrimaryService) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(activate_with_targets(kTargets), (DnsHijack{true, std::nullopt}));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(service_servers(kWifi), kTargets);
  // The takeover writes an empty domain list, so "lan" disappears from the service and survives in
  // the snapshot alone.
  EXPECT_TRUE(helper::testing::service_domains(kWifi).empty());
  ASSERT_TRUE(saved_slot().saved);
  const SavedDns& saved = *saved_slot().saved;
  EXPECT_EQ(saved.service, kWifi);
  EXPECT_EQ(saved.targets, kTargets);
  EXPECT_EQ(saved.servers, (Lines{"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(saved.search_domains, Lines{"lan"});
  EXPECT_EQ(saved.global_servers, (Lines{"192.168.1.1", "8.8.8.8"}));
  EXPECT_TRUE(saved.had_own_servers);
  // Full equality, not a search: it also shows that neither the leftover line nor the resolver #1
  // line was logged.
  EXPECT_EQ(log, std::string("zorv-cli-helper: 系统 DNS 已指向 [\"127.0.0.2\", \"223.5.5.5\"]"
                             "（查询走隧道，由 hijack-dns 回答；服务 ") +
                     kWifi + "）\n");
  EXPECT_EQ(target_still_applied("127.0.0.2"), true);

  // Someone else points the service elsewhere while the tunnel runs.
  set_service_dns(kWifi, {"9.9.9.9"});
  EXPECT_EQ(target_still_applied("127.0.0.2"), false);
}

TEST_F(Takeover, SnapshotLeavesOurOwnAddressesOut) {
  struct Case {
    const char* name;
    Lines before;
    Lines servers;
    bool had_own;
    bool leftover_logged;
  };
  const Case cases[] = {
      {"leftover of an earlier takeover", {"127.0.0.2", "8.8.8.8"}, {"8.8.8.8"}, true, true},
      {"only our leftovers", {"127.0.0.2", "223.5.5.5"}, {}, false, true},
      {"legacy peer", {"172.20.0.2", "1.1.1.1"}, {"1.1.1.1"}, true, false},
      {"only the legacy peer", {"172.20.0.2"}, {}, false, false},
      {"no DNS entry", {}, {}, false, false},
  };
  for (const Case& c : cases) {
    // The service is the same in all rows, so without this reset the first row's snapshot would be
    // kept and the later seeds never read.
    saved_slot().saved.reset();
    set_service_dns(kWifi, c.before, {"lan"});
    // The call above still writes an entry holding just the search domain when there are no
    // servers; this one removes the entry, so the snapshot sees no DNS entry at all.
    if (c.before.empty()) set_service_dns(kWifi, {});
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(activate_with_targets(kTargets).applied) << c.name;
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved_slot().saved) << c.name;
    EXPECT_EQ(saved_slot().saved->servers, c.servers) << c.name;
    EXPECT_EQ(saved_slot().saved->had_own_servers, c.had_own) << c.name;
    EXPECT_EQ(log.find("zorv-cli-helper: 忽略上次残留的 DNS（[\"127.0.0.2\", \"223.5.5.5\"]）"
                       "作为原始值\n") != std::string::npos,
              c.leftover_logged)
        << c.name << "\n"
        << log;
  }
}

TEST_F(Takeover, KeepsTheSnapshotForTheSameServiceAndDropsItWhenThePrimaryChanges) {
  ASSERT_TRUE(activate_with_targets(kTargets).applied);
  // By now the service holds kTargets. A new snapshot would record those as the user's servers, so
  // the original servers below prove that the first one was kept.
  ASSERT_TRUE(activate_with_targets({"223.5.5.5"}).applied);
  EXPECT_EQ(saved_slot().saved->servers, (Lines{"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(saved_slot().saved->targets, Lines{"223.5.5.5"}) << "the targets are what was written";

  const std::string ethernet = "0C9B8A7D-6E5F-4A3B-9C2D-1E0F9A8B7C6D";
  set_service_dns(ethernet, {"10.1.1.1"});
  // Changing the primary service in the store is what makes the next takeover restore and drop the
  // Wi-Fi snapshot before taking one of Ethernet.
  helper::testing::put_store("State:/Network/Global/IPv4",
                             {{"PrimaryInterface", "en1"}, {"PrimaryService", ethernet}});
  ASSERT_TRUE(activate_with_targets(kTargets).applied);
  EXPECT_EQ(saved_slot().saved->service, ethernet);
  EXPECT_EQ(saved_slot().saved->servers, Lines{"10.1.1.1"});
  EXPECT_EQ(service_servers(kWifi), (Lines{"192.168.1.1", "8.8.8.8"}))
      << "the old service is given back before its snapshot is replaced";
}

// A snapshot that a failed restore kept is reused by the next takeover of the same service; the
// next restore must still recognise what that takeover wrote as ours, also when the loopback
// fix or an earlier start with other targets changed the snapshot's targets meanwhile.
TEST_F(Takeover, ReusedSnapshotRestoresTheUsersServersAfterANewTakeover) {
  struct Case {
    const char* name;
    Lines first_targets;
    bool loopback_fix;  // the forwarder is gone after the failed restore
  };
  const Case cases[] = {
      {"loopback fix after the failed stop", kTargets, true},
      {"first start without the forwarder", {"223.5.5.5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sandbox per row, inside the fixture's own, so the constructor's slot reset and directory
    // creation are repeated for it. The knobs below therefore go through `fresh`, not `env`.
    zorv_sim::testing::SandboxEnv fresh;
    saved_slot().saved.reset();
    std::filesystem::create_directories(saved_file_path().parent_path());
    const Lines own = service_servers(kWifi);
    ASSERT_TRUE(activate_with_targets(c.first_targets).applied);

    // The stop's restore cannot write (configd busy at wake): the snapshot stays.
    fresh.set_knobs("scutil", {{"fail", {{"set", {{"exit", 1}, {"stderr", "busy"}}}}}});
    EXPECT_TRUE(restore().error);
    ASSERT_TRUE(saved_slot().saved);
    // An empty object clears the failure, so the writes that follow succeed.
    fresh.set_knobs("scutil", base::json::object());
    if (c.loopback_fix) {
      ASSERT_EQ(ensure_no_dangling_loopback_within(std::nullopt), true);
    }

    ASSERT_TRUE(activate_with_targets(kTargets).applied);
    EXPECT_EQ(service_servers(kWifi), kTargets);
    const RestoreReport report = restore();
    EXPECT_EQ(report.action, "write");
    EXPECT_EQ(service_servers(kWifi), own) << "the user's own servers, never our loopback";
    EXPECT_FALSE(saved_slot().saved);
  }
}

// The stop's restore of Wi-Fi failed after Ethernet had become the primary service, so the
// loopback fix (which looks at the primary) left Wi-Fi on our addresses. The next takeover, on
// Ethernet, must not forget Wi-Fi's snapshot: nothing else would ever put Wi-Fi back.
TEST_F(Takeover, AKeptSnapshotOfAnotherServiceIsRestoredBeforeTheNewTakeover) {
  const Lines wifi_own = service_servers(kWifi);
  ASSERT_TRUE(activate_with_targets(kTargets).applied);
  const std::string ethernet = "0C9B8A7D-6E5F-4A3B-9C2D-1E0F9A8B7C6D";
  // Ethernet becomes primary after Wi-Fi was taken over, so the snapshot in the slot names a
  // service that is no longer primary.
  set_service_dns(ethernet, {"10.1.1.1"});
  helper::testing::put_store("State:/Network/Global/IPv4",
                             {{"PrimaryInterface", "en1"}, {"PrimaryService", ethernet}});

  env.set_knobs("scutil", {{"fail", {{"set", {{"exit", 1}, {"stderr", "busy"}}}}}});
  EXPECT_TRUE(restore().error);
  env.set_knobs("scutil", base::json::object());
  EXPECT_EQ(ensure_no_dangling_loopback_within(std::nullopt), false);
  ASSERT_EQ(service_servers(kWifi), kTargets);

  ASSERT_TRUE(activate_with_targets(kTargets).applied);
  EXPECT_EQ(service_servers(ethernet), kTargets);
  EXPECT_EQ(service_servers(kWifi), wifi_own) << "Wi-Fi is given back before it is forgotten";
  // The slot now holds Ethernet's snapshot, so this restore gives back Ethernet and must leave the
  // already restored Wi-Fi alone.
  EXPECT_EQ(restore().action, "write");
  EXPECT_EQ(service_servers(ethernet), Lines{"10.1.1.1"});
  EXPECT_EQ(service_servers(kWifi), wifi_own);
}

TEST_F(Takeover, NothingToWriteAndAWriteThatDoesNotShow) {
  // Counted beforehand to show that empty targets are refused before scutil is run at all.
  const std::size_t runs = zorv_sim::recorded_calls("scutil").size();
  EXPECT_EQ(activate_with_targets({}), (DnsHijack{false, std::string("没有可写入的 DNS 地址")}));
  EXPECT_EQ(zorv_sim::recorded_calls("scutil").size(), runs);

  // scutil accepts the write but the store never shows it: both attempts roll back. The pauses
  // between reads and before the retry only give a real store time to catch up: the simulated
  // one shows a write at once.
  env.set_knobs("scutil", {{"silent", {{"set", true}}}});
  ::testing::internal::CaptureStderr();
  // Each attempt pauses after each of its 15 failed reads. The default limits would cost 2 × 15 ×
  // 100 ms plus the 400 ms retry pause, about 3.4 s; here it is about 31 ms.
  const DnsHijack hijack =
      activate_with_targets(kTargets, Limits{.read_back_pause = 1ms, .retry_pause = 1ms});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The read-back error joined with the outcome of the rollback. Both attempts give the same text,
  // so it appears twice in the log line and once in the returned reason.
  const std::string reason =
      "写入后回读服务级 DNS 不含 [\"127.0.0.2\", \"223.5.5.5\"]，按失败处理；已回滚（分支 "
      "nothing）";
  EXPECT_EQ(hijack, (DnsHijack{false, reason}));
  EXPECT_NE(log.find("zorv-cli-helper: 系统 DNS 未接管（第一次：" + reason + "；重试：" + reason +
                     "）\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(saved_slot().saved) << "the rollback found the DNS untouched and dropped it";
  EXPECT_EQ(service_servers(kWifi), (Lines{"192.168.1.1", "8.8.8.8"}));
}

// A takeover that wrote nothing leaves the user's DNS as it was, also when the user's own
// servers include the public resolver that is one of our targets.
TEST_F(Takeover, ARolledBackTakeoverLeavesTheUsersPublicResolvers) {
  const Lines own = {"223.5.5.5", "119.29.29.29"};
  set_service_dns(kWifi, own, {"lan"});
  env.set_knobs("scutil", {{"silent", {{"set", true}}}});
  const DnsHijack hijack =
      activate_with_targets(kTargets, Limits{.read_back_pause = 1ms, .retry_pause = 1ms});
  EXPECT_FALSE(hijack.applied);
  // The stop that follows works from whatever snapshot the rollback kept.
  env.set_knobs("scutil", base::json::object());
  (void)restore();
  EXPECT_EQ(service_servers(kWifi), own);
  EXPECT_EQ(helper::testing::service_domains(kWifi), Lines{"lan"});
  EXPECT_FALSE(saved_slot().saved);
}

// The read-back decides success; resolver #1 is compared afterwards and a mismatch adds two log
// lines without changing the result.
TEST_F(Takeover, ResolverOneThatLagsIsOnlyLogged) {
  env.set_knobs("scutil", {{"resolver1", {"192.168.1.1"}}});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(activate_with_targets(kTargets).applied);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The header line joins the first lines of the listing, at most eight, with " | ", so a blank
  // line shows as nothing between two separators.
  EXPECT_NE(log.find("zorv-cli-helper: 服务级 DNS 已含 [\"127.0.0.2\", \"223.5.5.5\"]，但 "
                     "resolver #1 是 Some(\"192.168.1.1\")；按写入成功处理\n"
                     "zorv-cli-helper: scutil --dns 头部：DNS configuration |  | resolver #1 | "
                     "  nameserver[0] : 192.168.1.1 |   if_index : 6 (en0) | "),
            std::string::npos)
      << log;
}

// The identity's peer is computed once per process, so the identity is installed before the first
// call. The stored configuration is read anew on each call.
TEST(LegacyPeer, FromTheIdentityAndFromAStoredConfiguration) {
  zorv_tun::testing::install_test_identity();
  EXPECT_EQ(legacy_peer_address(), "172.20.0.2");

  zorv_sim::testing::SandboxEnv env;
  struct Case {
    const char* name;
    const char* config;
    std::optional<std::string> peer;
  };
  const Case cases[] = {
      {"address array", R"({"inbounds":[{"type":"tun","address":["172.20.0.1/30"]}]})",
       "172.20.0.2"},
      {"address text", R"({"inbounds":[{"address":"10.0.0.255/24"}]})", "10.0.1.0"},
      {"last address", R"({"inbounds":[{"address":"255.255.255.255/32"}]})", std::nullopt},
      {"no inbounds", R"({"outbounds":[]})", std::nullopt},
      {"empty inbounds", R"({"inbounds":[]})", std::nullopt},
      {"empty address array", R"({"inbounds":[{"address":[]}]})", std::nullopt},
      {"not an address", R"({"inbounds":[{"address":"fd00::1/126"}]})", std::nullopt},
      {"address is a number", R"({"inbounds":[{"address":17}]})", std::nullopt},
      {"not JSON", "{inbounds", std::nullopt},
  };
  const auto path = env.root() / "active.json";
  for (const Case& c : cases) {
    ASSERT_TRUE(base::write_file(path, c.config));
    EXPECT_EQ(legacy_peer_from_config(path), c.peer) << c.name;
  }
  EXPECT_EQ(legacy_peer_from_config(env.root() / "missing.json"), std::nullopt);
}

}  // namespace
}  // namespace zorv_tun::helper::macos::dns
