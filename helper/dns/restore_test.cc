#include "helper/dns/restore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "helper/dns/testing/dns_state.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace zorv_tun::helper::macos::dns {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;
using helper::testing::kWifi;
using helper::testing::service_domains;
using helper::testing::service_servers;
using helper::testing::set_service_dns;

const Lines kTargets = {"127.0.0.2", "223.5.5.5"};

class Restore : public ::testing::Test {
 protected:
  Restore() {
    zorv_tun::testing::install_test_identity();
    saved_slot().saved.reset();
  }
  ~Restore() override { saved_slot().saved.reset(); }

  static void snapshot(Lines servers, bool had_own, Lines global = {}) {
    saved_slot().saved = SavedDns{.service = kWifi,
                                  .targets = kTargets,
                                  .servers = std::move(servers),
                                  .search_domains = {"lan"},
                                  .global_servers = std::move(global),
                                  .had_own_servers = had_own};
  }
  static bool flushed() {
    const Calls dscacheutil = zorv_sim::recorded_calls("dscacheutil");
    const Calls killall = zorv_sim::recorded_calls("killall");
    return !dscacheutil.empty() && dscacheutil.front() == Lines{"-flushcache"} &&
           !killall.empty() && std::all_of(killall.begin(), killall.end(), [](const Lines& call) {
             return call == Lines{"-HUP", "mDNSResponder"};
           });
  }

  zorv_sim::testing::SandboxEnv env;
};

TEST_F(Restore, TakesEachBranchOfTheDecisionOrder) {
  struct Case {
    const char* name;
    Lines own;
    bool had_own;
    Lines global;
    Lines current;
    const char* action;
    Lines after;  // the service's servers after the restore
    Lines domains;
  };
  const Case cases[] = {
      {"all ours, own servers",
       {"192.168.1.1"},
       true,
       {},
       kTargets,
       "write",
       {"192.168.1.1"},
       {"lan"}},
      {"all ours, no own servers",
       {},
       false,
       {"10.0.0.53", "127.0.0.2"},
       kTargets,
       "rescue",
       {"10.0.0.53"},
       {}},
      {"mixed",
       {"192.168.1.1"},
       true,
       {},
       {"127.0.0.2", "8.8.8.8"},
       "remove_peer",
       {"8.8.8.8"},
       {"lan"}},
      {"mixed with the legacy peer",
       {"192.168.1.1"},
       true,
       {},
       {"223.5.5.5", "172.20.0.2"},
       "rescue",
       {"192.168.1.1", "8.8.8.8"},
       {}},
      {"none ours", {"192.168.1.1"}, true, {}, {"8.8.8.8"}, "nothing", {"8.8.8.8"}, {"corp"}},
      {"empty", {"192.168.1.1"}, true, {"1.0.0.1"}, {}, "rescue", {"192.168.1.1", "8.8.8.8"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorv_sim::testing::SandboxEnv fresh;
    snapshot(c.own, c.had_own, c.global);
    // The store's global DNS, which a rescue without preferred servers reads now.
    helper::testing::put_store("State:/Network/Global/DNS",
                               {{"ServerAddresses", {"192.168.1.1", "8.8.8.8"}}});
    set_service_dns(kWifi, c.current, std::string(c.action) == "nothing" ? Lines{"corp"} : Lines{});
    const RestoreReport report = restore();
    EXPECT_EQ(report.action, c.action);
    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_EQ(report.current, c.current);
    EXPECT_EQ(report.service, kWifi);
    EXPECT_EQ(service_servers(kWifi), c.after);
    EXPECT_EQ(service_domains(kWifi), c.domains);
    EXPECT_FALSE(saved_slot().saved) << "a finished restore drops the snapshot";
    EXPECT_TRUE(flushed());
    if (std::string(c.action) != "nothing") {
      EXPECT_EQ(report.written, c.after);
      EXPECT_TRUE(report.readback_ok);
      EXPECT_EQ(report.verify, "可用");
      EXPECT_EQ(report.online, true);
    } else {
      EXPECT_EQ(report.verify, std::nullopt) << "no check without a write";
    }
  }
}

// The public resolver we write beside the forwarder is a common choice of the user's own. When
// the snapshot holds it as theirs, finding it on the service proves neither that our takeover
// still stands nor that it is ours to take away: a DHCP renewal that put the user's servers
// back, or a hand edit on top of ours, must leave it to them with their search domains.
TEST_F(Restore, TheUsersOwnPublicResolverIsNotTakenForOurs) {
  struct Case {
    const char* name;
    Lines own;
    Lines current;
    const char* action;
    Lines after;
    Lines domains;
  };
  const Case cases[] = {
      {"renewal gives back the user's one server",
       {"223.5.5.5"},
       {"223.5.5.5"},
       "nothing",
       {"223.5.5.5"},
       {"home"}},
      {"renewal gives back the user's two servers",
       {"223.5.5.5", "119.29.29.29"},
       {"223.5.5.5", "119.29.29.29"},
       "nothing",
       {"223.5.5.5", "119.29.29.29"},
       {"home"}},
      {"the user adds a server on top of ours",
       {"223.5.5.5"},
       {"127.0.0.2", "223.5.5.5", "1.1.1.1"},
       "remove_peer",
       {"223.5.5.5", "1.1.1.1"},
       {"lan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorv_sim::testing::SandboxEnv fresh;
    snapshot(c.own, true);
    set_service_dns(kWifi, c.current, {"home"});
    const RestoreReport report = restore();
    EXPECT_EQ(report.action, c.action);
    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_EQ(service_servers(kWifi), c.after);
    EXPECT_EQ(service_domains(kWifi), c.domains);
    EXPECT_FALSE(saved_slot().saved);
  }
}

TEST_F(Restore, RescueFallsBackToTheGlobalDnsAndThenThePublicResolvers) {
  // The snapshot's global servers are only ours: the global DNS read now is used.
  snapshot({}, false, {"127.0.0.2", "172.20.0.2"});
  helper::testing::put_store("State:/Network/Global/DNS", {{"ServerAddresses", {"9.9.9.9"}}});
  set_service_dns(kWifi, kTargets);
  EXPECT_EQ(restore().written, Lines{"9.9.9.9"});

  // The global DNS is ours as well: the public resolvers, with a warning.
  snapshot({}, false, {});
  helper::testing::put_store("State:/Network/Global/DNS", {{"ServerAddresses", kTargets}});
  set_service_dns(kWifi, kTargets);
  ::testing::internal::CaptureStderr();
  const RestoreReport report = restore();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.action, "rescue");
  EXPECT_EQ(service_servers(kWifi), (Lines{"223.5.5.5", "119.29.29.29"}));
  EXPECT_NE(log.find("zorv-cli-helper: [warn] 读不到任何全局 DNS，已写入兜底 DNS "
                     "[\"223.5.5.5\", \"119.29.29.29\"]（阿里/腾讯）：用户可在系统设置里改回\n"),
            std::string::npos)
      << log;
}

TEST_F(Restore, PublicFallbackWhenTheRestoredServersDoNotResolve) {
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  env.set_knobs("dscacheutil", {{"unreachable", {"192.168.1.1"}}});
  const RestoreReport report = restore();
  EXPECT_EQ(report.action, "fallback_public");
  EXPECT_EQ(action_label(report.action), "还原值不可用，已退公网");
  EXPECT_EQ(service_servers(kWifi), (Lines{"223.5.5.5", "119.29.29.29"}));
  EXPECT_EQ(service_domains(kWifi), Lines{"lan"}) << "the saved search domains stay";
  Lines lines = report.lines();
  // A route probe that ran out of time on a busy machine adds its own warning.
  std::erase(lines, "[warn] DNS 还原后验证：无法判定本机是否在线，按在线处理");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string("DNS 停止前 服务=") + kWifi +
                          " resolver#1=127.0.0.2 当前=[\"127.0.0.2\", \"223.5.5.5\"] 条数=2 "
                          "含我们的=true");
  EXPECT_EQ(lines[1], "DNS 处理分支=fallback_public（还原值不可用，已退公网）");
  EXPECT_EQ(lines[2], "DNS 还原写入 地址=[\"192.168.1.1\"]");
  EXPECT_EQ(lines[3], "DNS 回读校验=一致 实际=[\"192.168.1.1\"]");
  // The probe's verdict is "无输出" unless a busy machine made it run out of time.
  EXPECT_TRUE(lines[4] == "DNS 还原后验证=不可用（无输出）→ 已退公网" ||
              lines[4] == "DNS 还原后验证=不可用（超时）→ 已退公网")
      << lines[4];
  EXPECT_EQ(lines[5],
            std::string("[warn] 还原值不可用 → 已退公网 还原值=[\"192.168.1.1\"] 本机离线=") +
                (report.online ? "false" : "未知") + " 公网=[\"223.5.5.5\", \"119.29.29.29\"]");
  // The fallback's read-back and check have 600 ms and 1.5 s: when they finish in time they
  // see the public resolvers answer.
  if (report.fallback_ok && report.fallback_verify == "可用的") {
    EXPECT_EQ(lines[6], "DNS 兜底回读=一致 实际=[\"223.5.5.5\", \"119.29.29.29\"]");
    EXPECT_EQ(lines[7], "DNS 兜底后验证=可用的");
  }

  // Offline: nothing to gain from public resolvers.
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  helper::testing::set_default_route(false);
  const RestoreReport offline = restore();
  EXPECT_EQ(offline.action, "write");
  EXPECT_EQ(offline.verify, "本机离线，跳过");
  EXPECT_EQ(offline.online, false);
  EXPECT_EQ(service_servers(kWifi), Lines{"192.168.1.1"});

  // Unknown route state and a probe that hangs: the check is bounded, the fallback is written
  // and the lines say the online state was not known. The check is shortened: the hung probe
  // is killed at its end whatever its length, and the fallback keeps its own budget.
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  env.set_knobs("route", {{"fail", {{"get", {{"exit", 1}}}}}});
  env.set_knobs("dscacheutil", {{"hang", {{"-q", 60}}}});
  const RestoreReport unknown = restore(Limits{.check = 500ms});
  EXPECT_EQ(unknown.online, std::nullopt);
  EXPECT_EQ(unknown.verify, "不可用（超时）→ 已退公网");
  EXPECT_EQ(unknown.fallback_verify, "仍不可用（超时）");
  EXPECT_EQ(unknown.lines()[2], "[warn] DNS 还原后验证：无法判定本机是否在线，按在线处理");
  EXPECT_NE(unknown.lines()[6].find("本机离线=未知"), std::string::npos) << unknown.lines()[6];

  // The same within a restore deadline that the probe uses up: no budget for the fallback.
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  const RestoreReport late = restore_within(steady_clock::now() + 2500ms);
  EXPECT_EQ(late.verify, "不可用（超时）→ 退公网失败");
  EXPECT_EQ(late.error, "兜底预算不足，未写入公网");
  EXPECT_EQ(late.lines().back(), "[warn] DNS 还原失败 分支=write 原因=兜底预算不足，未写入公网");
  EXPECT_EQ(service_servers(kWifi), Lines{"192.168.1.1"});
}

TEST_F(Restore, DeadlinesAndFailuresKeepTheSnapshot) {
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  const std::size_t runs = zorv_sim::recorded_calls("scutil").size();
  const RestoreReport late = restore_within(steady_clock::now() - 1ms);
  EXPECT_EQ(late.action, "deadline");
  EXPECT_EQ(late.error, "还原超过退出时限，已放弃");
  EXPECT_EQ(late.resolver1, std::nullopt) << "no resolver query with 2 s or less left";
  EXPECT_TRUE(saved_slot().saved);
  EXPECT_EQ(service_servers(kWifi), kTargets);
  EXPECT_EQ(zorv_sim::recorded_calls("scutil").size(), runs) << "nothing ran";

  // The write does not show: the snapshot stays for the next restore. The pause between reads
  // only gives a real store time to catch up: the simulated one shows a write at once.
  env.set_knobs("scutil", {{"silent", {{"set", true}}}});
  const RestoreReport unconfirmed = restore(Limits{.read_back_pause = 1ms});
  EXPECT_EQ(unconfirmed.action, "write");
  EXPECT_EQ(unconfirmed.error, "写入后回读不一致：期望 [\"192.168.1.1\"]");
  EXPECT_FALSE(unconfirmed.readback_ok);
  EXPECT_TRUE(saved_slot().saved);
  EXPECT_EQ(unconfirmed.lines().back(),
            "[warn] DNS 还原失败 分支=write 原因=写入后回读不一致：期望 [\"192.168.1.1\"]");

  // The service cannot be read: the snapshot is dropped.
  env.set_knobs("scutil", {{"fail", {{"show", {{"exit", 1}, {"stderr", "no session"}}}}}});
  const RestoreReport unreadable = restore();
  EXPECT_EQ(unreadable.action, "read_failed");
  EXPECT_EQ(unreadable.error, "scutil 执行失败：no session");
  EXPECT_FALSE(saved_slot().saved);
  EXPECT_EQ(unreadable.lines()[0],
            std::string("DNS 停止前 服务=") + kWifi + " resolver#1=127.0.0.2 当前=读不到");

  // A tool that hangs is killed at the restore's deadline.
  snapshot({"192.168.1.1"}, true);
  env.set_knobs("scutil", {{"hang", {{"show", 60}}}});
  const auto started = steady_clock::now();
  const RestoreReport hung = restore_within(steady_clock::now() + 300ms);
  EXPECT_EQ(hung.error, "scutil 超时，已终止");
  EXPECT_LT(steady_clock::now() - started, 30s);
}

TEST_F(Restore, RescueAfterACrashSweepsLeftovers) {
  // A crashed helper left no snapshot; the services still carry its addresses.
  const std::string a = "AAAA", b = "BBBB", c = "CCCC";
  set_service_dns(a, {"172.20.0.2"});
  set_service_dns(b, {"172.20.0.2", "8.8.8.8"});
  set_service_dns(c, {"223.5.5.5"});
  Lines log;
  auto swept = restore_or_clear(std::string("172.20.0.2"),
                                [&](std::string_view line) { log.emplace_back(line); });
  EXPECT_TRUE(swept);
  EXPECT_EQ(service_servers(a), (Lines{"192.168.1.1", "8.8.8.8"})) << "rescued from the global DNS";
  EXPECT_EQ(service_servers(b), (Lines{"172.20.0.2", "8.8.8.8"}));
  EXPECT_EQ(service_servers(c), Lines{"223.5.5.5"});
  const std::string first_line =
      "DNS 停止前 服务=AAAA resolver#1=读不到 当前=[\"172.20.0.2\"] 条数=1 含我们的=true";
  EXPECT_EQ(log, (Lines{first_line, "DNS 处理分支=sweep（清扫残留）",
                        "DNS 还原写入 地址=[\"192.168.1.1\", \"8.8.8.8\"]",
                        "DNS 回读校验=一致 实际=[\"192.168.1.1\", \"8.8.8.8\"]",
                        "共清理 1 个服务的 DNS 残留（没有原始快照可还原）"}));

  // With a snapshot the same call restores and reports through the sink.
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  log.clear();
  EXPECT_TRUE(restore_or_clear(std::nullopt, [&](std::string_view l) { log.emplace_back(l); }));
  EXPECT_EQ(log[1], "DNS 处理分支=write（还原原始值）");
}

TEST_F(Restore, LoopbackFixWhenTheForwarderIsGone) {
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets, {"lan"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_no_dangling_loopback_within(std::nullopt), true);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "zorv-cli-helper: 转发器不在，已把系统 DNS 从回环改回 [\"223.5.5.5\"]\n"),
            std::string::npos);
  EXPECT_EQ(service_servers(kWifi), Lines{"223.5.5.5"});
  EXPECT_EQ(service_domains(kWifi), Lines{"lan"});
  EXPECT_EQ(saved_slot().saved->targets, Lines{"223.5.5.5"});
  EXPECT_EQ(ensure_no_dangling_loopback_within(std::nullopt), false) << "nothing left to fix";

  saved_slot().saved.reset();
  set_service_dns(kWifi, {"127.0.0.2"});
  EXPECT_EQ(ensure_no_dangling_loopback_within(steady_clock::now() + 5s), true);
  EXPECT_EQ(service_servers(kWifi), Lines{"223.5.5.5"});

  // Someone else holds the snapshot lock past the deadline.
  set_service_dns(kWifi, {"127.0.0.2"});
  std::lock_guard held(saved_slot().mutex);
  auto busy = ensure_no_dangling_loopback_within(steady_clock::now() + 1s);
  EXPECT_EQ(busy.error(), "等待 DNS 快照锁超时，已放弃兜底（下次启动清扫会处理）");
  EXPECT_EQ(service_servers(kWifi), Lines{"127.0.0.2"});
}

// The loopback fix of a status check whose forwarder rebuild failed can meet a stop's restore.
// Whatever it read of the service before the restore gave the user's servers back is stale: it
// must decide on what the service holds once it has the snapshot lock, or it writes the public
// resolver over the servers the restore has just put back.
TEST_F(Restore, LoopbackFixWaitingForARestoreLeavesTheRestoredServers) {
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  TextResult<bool> fixed = false;
  {
    std::unique_lock held(saved_slot().mutex);
    const std::size_t runs = zorv_sim::recorded_calls("scutil").size();
    std::atomic<pid_t> fixer{0};
    std::thread fix([&] {
      fixer = ::gettid();
      fixed = ensure_no_dangling_loopback_within(std::nullopt);
    });
    // Let the fix read the service if it reads before it locks (the primary service, then its
    // entry). A fix that locks first reads nothing and is seen waiting on the lock.
    const auto waits_on_a_lock = [&] {
      const pid_t tid = fixer.load();
      if (tid == 0) return false;
      const auto call = base::read_file(fmt::format("/proc/self/task/{}/syscall", tid));
      return call && call->starts_with(std::to_string(SYS_futex) + " ");
    };
    const auto bound = steady_clock::now() + 60s;
    while (zorv_sim::recorded_calls("scutil").size() < runs + 2 && !waits_on_a_lock() &&
           steady_clock::now() < bound) {
      std::this_thread::sleep_for(10ms);
    }
    const RestoreReport report = restore_locked(saved_slot().saved, std::nullopt);
    EXPECT_EQ(report.action, "write");
    held.unlock();
    fix.join();
  }
  EXPECT_EQ(fixed, false);
  EXPECT_EQ(service_servers(kWifi), Lines{"192.168.1.1"});
  EXPECT_EQ(service_domains(kWifi), Lines{"lan"});
}

TEST_F(Restore, CacheFlushWithBothTools) {
  EXPECT_TRUE(flush_system_dns_within(std::nullopt));
  EXPECT_TRUE(flushed());

  env.set_knobs("dscacheutil", {{"fail", {{"-flushcache", {{"exit", 1}}}}}});
  ASSERT_TRUE(
      zorv_sim::update_state("killall", [](base::json& s) { s["processes"] = {"Finder"}; }));
  EXPECT_EQ(flush_system_dns_within(std::nullopt).error(),
            "dscacheutil：退出状态 exit status 1；mDNSResponder：退出状态 exit status 1");

  env.set_knobs("dscacheutil", {{"hang", {{"-flushcache", 60}}}});
  // killall hangs too: on a busy machine a quick one could end before the passed deadline is
  // noticed, and its exit status would stand in the text instead of the time-out.
  env.set_knobs("killall", {{"hang", {{"-HUP", 60}}}});
  const auto started = steady_clock::now();
  EXPECT_EQ(flush_system_dns_within(steady_clock::now() + 200ms).error(),
            "dscacheutil：命令超时，已终止；mDNSResponder：命令超时，已终止");
  EXPECT_LT(steady_clock::now() - started, 30s);

  const std::size_t runs = zorv_sim::recorded_calls("killall").size();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(flush_system_dns_within(steady_clock::now() - 1ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorv-cli-helper: [warn] 还原超过退出时限，跳过 DNS 缓存刷新\n");
  EXPECT_EQ(zorv_sim::recorded_calls("killall").size(), runs);
}

TEST_F(Restore, ExitHookRestoresAndGivesUpOnABusyLock) {
  snapshot({"192.168.1.1"}, true);
  set_service_dns(kWifi, kTargets);
  {
    std::lock_guard held(saved_slot().mutex);
    std::thread([] { restore_at_exit(); }).join();
  }
  EXPECT_EQ(service_servers(kWifi), kTargets) << "a busy lock is given up on silently";

  ::testing::internal::CaptureStderr();
  restore_dns_at_exit();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(service_servers(kWifi), Lines{"192.168.1.1"});
  EXPECT_NE(log.find("zorv-cli-helper: [diag] DNS 处理分支=write（还原原始值）\n"),
            std::string::npos)
      << log;
}

TEST(RestoreReportLines, TextsOfTheReport) {
  RestoreReport none;
  none.action = "no_snapshot";
  EXPECT_EQ(none.lines(), (Lines{"DNS 停止前 无快照（本次连接没有接管过系统 DNS）",
                                 "DNS 处理分支=no_snapshot（无须处理）"}));
  RestoreReport bare;
  EXPECT_EQ(bare.lines(), (Lines{"DNS 停止前 服务=未知 resolver#1=读不到 当前=读不到",
                                 "DNS 处理分支=none（未分类）"}));
  RestoreReport failed;
  failed.action = "rescue";
  failed.written = Lines{"1.1.1.1"};
  failed.error = "x";
  EXPECT_EQ(failed.lines()[3], "[warn] DNS 回读校验=不一致 实际=[]");
  EXPECT_EQ(join_restore_error("cause", failed), "cause；回滚失败（分支 rescue）：x");
  EXPECT_EQ(join_restore_error("cause", bare), "cause；已回滚（分支 none）");
}

}  // namespace
}  // namespace zorv_tun::helper::macos::dns
