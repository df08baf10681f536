/*
 * Drives `ProxyController` with its real macOS backend against a simulated networksetup, whose
 * services live in a JSON file of a sandbox. A test writes that file, calls enable, disable or a
 * recovery, and then compares the services, the lease file, the lock and the log. Rewriting the
 * file between two calls plays another program or a crash, and knobs make the tool fail at a
 * chosen point. The guard launcher is a stub that notes whether the lease was there when it was
 * called. The last test leaves the controller out and calls the real guard launch.
 */
#include "sysproxy/controller.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/testing/capture_sink.h"
#include "sim/testing/sandbox.h"
#include "sysproxy/guard_launch.h"

namespace zorv_cli_lib::proxy {
namespace {

namespace fs = std::filesystem;
using zorv_sim::testing::SandboxEnv;

// One proxy setting in the simulator's form. Comparisons cover the whole object, so server and
// port count even while the setting is disabled.
base::json proxy(bool enabled, const std::string& server, int port) {
  return base::json{
      {"enabled", enabled}, {"server", server}, {"port", port}, {"authenticated", false}};
}
base::json off() { return proxy(false, "", 0); }

// An enabled service with its PAC off. With one setting given, just the web proxy is set and the
// other two are off, which lets a test tell a changed web proxy from a full apply.
base::json service(const std::string& name, base::json web, base::json secure = off(),
                   base::json socks = off()) {
  return base::json{{"name", name},   {"enabled", true},
                    {"web", web},     {"secure", secure},
                    {"socks", socks}, {"auto_proxy", {{"enabled", false}, {"url", nullptr}}}};
}

// Gives each test a fresh sandbox and a controller whose data folder lies in the sandbox's home.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir = sandbox.home() / ".zorv-cli";
    controller = ProxyController::with_backend(data_dir, std::make_unique<macos::MacProxy>(),
                                               [this]() -> ProxyResult<void> {
                                                 ++guard_starts;
                                                 // Looked up at the moment of the call, because after
                                                 // `enable` returns the file would be there whatever
                                                 // the order had been.
                                                 lease_at_guard_start = fs::exists(lease_path());
                                                 return {};
                                               });
  }
  // Replaces the whole list, so a service left out is deleted. It serves both as the starting
  // state and as a change made behind the controller's back.
  void set_services(const std::vector<base::json>& services) {
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "networksetup.json",
                                 base::json{{"services", base::json(services)}}.dump(2)));
  }
  // Reads the file anew on each call, so a value taken before an operation does not follow it.
  base::json services() { return sandbox.state("networksetup")["services"]; }
  fs::path lease_path() { return data_dir / "proxy-lease.json"; }
  bool tool_ran() { return fs::exists(sandbox.state_dir() / "networksetup.calls"); }
  void forget_calls() { fs::remove(sandbox.state_dir() / "networksetup.calls"); }
  // Leaves a lease without taking the lock, which is the state a crashed run leaves behind.
  void write_lease_for(const std::string& endpoint, const base::json& payload) {
    auto lease = lease::ProxyLease::make("macos", endpoint, payload);
    ASSERT_TRUE(lease::write_lease(lease_path(), lease));
  }

  // Declared before the controller, so it is destroyed after it and outlives any lock the
  // controller still holds.
  SandboxEnv sandbox;
  fs::path data_dir;
  std::shared_ptr<ProxyController> controller;
  int guard_starts = 0;
  bool lease_at_guard_start = false;
};

// With no lease file the recovery returns before it asks the backend anything, so a disable
// without an earlier enable costs no child process.
TEST_F(ControllerTest, DisableWithoutLeaseRunsNoTool) {
  ASSERT_TRUE(controller->disable());
  EXPECT_FALSE(tool_ran());
}

// Follows one full cycle and then starts a second, since a lease or a lock left over from the
// first would block the next connection.
TEST_F(ControllerTest, EnableThenDisableRestoresAndReleases) {
  const std::vector<base::json> before = {service("Wi-Fi", proxy(true, "corp", 3128))};
  set_services(before);
  base::log::CaptureSink log;

  ASSERT_TRUE(controller->enable(17890));
  EXPECT_EQ(guard_starts, 1);
  EXPECT_TRUE(lease_at_guard_start) << "the lease is on disk before the guard starts";
  EXPECT_EQ(controller->applied_endpoint(), "127.0.0.1:17890");
  // This setting was off before, so it shows that apply reaches more than the proxy already in
  // use.
  EXPECT_EQ(services()[0]["socks"], proxy(true, "127.0.0.1", 17890));
  // The outer result says whether the lock file could be tried, the inner one whether the lock was
  // gained; a held lock is thus a success with an empty value.
  auto other = lease::FileLock::try_exclusive(data_dir / "proxy-lease.lock");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "the lease lock is held while applied";

  // Refused on the held lock before any recovery starts. Recovering first would undo the settings
  // that are in force.
  auto again = controller->enable(17891);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "系统代理已经在这次连接里打开过");

  ASSERT_TRUE(controller->disable());
  EXPECT_EQ(services(), base::json(before));
  EXPECT_FALSE(fs::exists(lease_path()));
  // The lock gained here is a temporary and is freed at the end of the statement, which the
  // `enable` below relies on.
  EXPECT_TRUE(lease::FileLock::try_exclusive(data_dir / "proxy-lease.lock").value().has_value());
  EXPECT_NE(log.text().find(
                "INFO zorv_cli_lib::proxy 系统代理收尾：Restored（当前 Some(\"corp:3128\")）"),
            std::string::npos)
      << log.text();
  ASSERT_TRUE(controller->enable(17892)) << "the slot is empty again";
}

// The active endpoint other:8080 is neither the lease's nor the backup's corp:3128, so the user's
// newer choice stays. That still counts as success and ends the lease; otherwise each later start
// would judge it again.
TEST_F(ControllerTest, DisableKeepsWhatOthersChanged) {
  set_services({service("Wi-Fi", proxy(true, "corp", 3128))});
  ASSERT_TRUE(controller->enable(17890));
  set_services({service("Wi-Fi", proxy(true, "other", 8080))});
  base::log::CaptureSink log;
  ASSERT_TRUE(controller->disable());
  EXPECT_EQ(services()[0]["web"], proxy(true, "other", 8080));
  EXPECT_FALSE(fs::exists(lease_path()));
  EXPECT_NE(log.text().find("WARN zorv_cli_lib::proxy 系统代理已被其他程序改过，保留现状"),
            std::string::npos);
  EXPECT_NE(log.text().find("LeftAlone"), std::string::npos);
}

// The settings return to the backup's values before the disable, so the lease is dropped without a
// write.
TEST_F(ControllerTest, DisableWhenAlreadyBackAppliesNothing) {
  set_services({service("Wi-Fi", proxy(true, "corp", 3128))});
  ASSERT_TRUE(controller->enable(17890));
  set_services({service("Wi-Fi", proxy(true, "corp", 3128))});
  // Drops the calls made by `enable`, whose own "-set" calls would spoil the check at the end.
  forget_calls();
  base::log::CaptureSink log;
  ASSERT_TRUE(controller->disable());
  EXPECT_FALSE(fs::exists(lease_path()));
  EXPECT_NE(log.text().find("AlreadyRestored"), std::string::npos);
  const std::string calls = base::read_file(sandbox.state_dir() / "networksetup.calls").value();
  // Reading the settings is allowed and needed here; it is the changing calls, all spelled
  // "-set...", that must be absent.
  EXPECT_EQ(calls.find("-set"), std::string::npos) << calls;
}

TEST_F(ControllerTest, ServiceMissingFromBackupKeepsLeaseAndLock) {
  set_services({service("Wi-Fi", off())});
  ASSERT_TRUE(controller->enable(17890));
  set_services({service("Wi-Fi", proxy(true, "127.0.0.1", 17890)),
                service("USB LAN", proxy(true, "127.0.0.1", 17890))});
  auto result = controller->disable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "还原后 127.0.0.1:17890 仍被系统代理使用");
  EXPECT_TRUE(fs::exists(lease_path()));
  EXPECT_FALSE(lease::FileLock::try_exclusive(data_dir / "proxy-lease.lock").value().has_value());

  // Plays the user turning the new service's proxy off. Wi-Fi points at the endpoint again, so the
  // second disable has a real restore to do.
  set_services({service("Wi-Fi", proxy(true, "127.0.0.1", 17890)), service("USB LAN", off())});
  ASSERT_TRUE(controller->disable()) << "a later disable tries again";
  EXPECT_FALSE(fs::exists(lease_path()));
}

// A backed-up service that was deleted while the settings were applied (a VPN's service
// removed, an adapter's service deleted) has nothing left to restore: the services that are
// still there are put back and the lease ends, rather than every disable, guard run and start
// failing on the missing one while the others keep pointing at the stopped core.
TEST_F(ControllerTest, ServiceDeletedWhileAppliedDoesNotStrandTheOthers) {
  const base::json wifi = service("Wi-Fi", proxy(true, "corp", 3128));
  set_services({service("Ethernet", off()), wifi});
  ASSERT_TRUE(controller->enable(17890));
  // Ethernet is gone, and Wi-Fi has all three settings at the endpoint, as an apply leaves them.
  set_services({service("Wi-Fi", proxy(true, "127.0.0.1", 17890), proxy(true, "127.0.0.1", 17890),
                        proxy(true, "127.0.0.1", 17890))});

  auto result = controller->disable();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(services(), base::json::array({wifi}));
  EXPECT_FALSE(fs::exists(lease_path()));
  ASSERT_TRUE(controller->enable(17891)) << "the next connection is not blocked";
}

// The restore inside `enable` runs while the knob is still set. It succeeds because Ethernet was
// never changed and needs no write, so just Wi-Fi is put back and the lease can go.
TEST_F(ControllerTest, FailedApplyRestoresBackupAndDropsLease) {
  const std::vector<base::json> before = {service("Wi-Fi", proxy(true, "corp", 3128)),
                                          service("Ethernet", off())};
  set_services(before);
  // Every change of the second service fails, after the first one was fully applied.
  sandbox.set_knobs("networksetup", {{"fail_for_service",
                                      {{"Ethernet", {{"exit", 1}, {"stderr", "must be root"}}}}}});
  auto result = controller->enable(17890);
  ASSERT_FALSE(result);
  // The caller gets the error of the apply, also when the restore after it went well.
  EXPECT_EQ(result.error(), "networksetup -setwebproxy needs administrator rights: must be root");
  sandbox.set_knobs("networksetup", base::json::object());
  EXPECT_EQ(services()[0]["web"], proxy(true, "corp", 3128));
  EXPECT_FALSE(fs::exists(lease_path()));
  // The lock was still a local of `enable`, as it moves into the controller after a successful
  // apply, so the failed return freed it.
  EXPECT_TRUE(lease::FileLock::try_exclusive(data_dir / "proxy-lease.lock").value().has_value());
}

TEST_F(ControllerTest, AFailedApplyWhoseRestoreAlsoFailsKeepsTheLease) {
  const std::vector<base::json> before = {service("Wi-Fi", proxy(true, "corp", 3128)),
                                          service("Ethernet", off())};
  set_services(before);
  forget_calls();
  // The tool stops taking changes part-way through the second service (a full disk makes
  // every later write fail): the apply fails, and so does its restore of the backup.
  sandbox.set_knobs("networksetup", {{"set_limit", 9}});
  ASSERT_FALSE(controller->enable(17890));
  sandbox.set_knobs("networksetup", base::json::object());
  // Proves that the restore failed as well. Had it succeeded, a missing lease would be correct and
  // the next check would mean nothing.
  ASSERT_EQ(services()[0]["web"], proxy(true, "127.0.0.1", 17890));
  EXPECT_TRUE(fs::exists(lease_path())) << "the lease holds the only copy of the backup";
  EXPECT_TRUE(lease::FileLock::try_exclusive(data_dir / "proxy-lease.lock").value().has_value())
      << "the lock is free, so the guard or the next start may restore from it";

  // The tool works again and the lock is free, so this start finds the lease and restores both
  // services from it.
  controller->recover_on_startup();
  EXPECT_EQ(services(), base::json(before));
  EXPECT_FALSE(fs::exists(lease_path()));
}

// A lease found on disk does not prove a crash: while its lock is held, its owner may be alive and
// using the settings. The first start must therefore leave everything alone, and the second, with
// the lock free, restores.
TEST_F(ControllerTest, StartupRestoresCrashedRunUnlessLockIsHeld) {
  // The backup has a form of its own: "service", "http" and "https" stand where the simulator's
  // file has "name", "web" and "secure".
  const base::json payload = {{"services",
                               {{{"service", "Wi-Fi"},
                                 {"http", {{"enabled", true}, {"server", "corp"}, {"port", 3128}}},
                                 {"https", {{"enabled", false}, {"server", ""}, {"port", 0}}},
                                 {"socks", {{"enabled", false}, {"server", ""}, {"port", 0}}},
                                 {"auto_proxy", nullptr}}}}};
  set_services({service("Wi-Fi", proxy(true, "127.0.0.1", 17893))});
  write_lease_for("127.0.0.1:17893", payload);

  {
    auto held = lease::FileLock::try_exclusive(data_dir / "proxy-lease.lock");
    ASSERT_TRUE(held && *held);
    base::log::CaptureSink log;
    controller->recover_on_startup();
    // `recover_on_startup` returns nothing, so the log is the one place where the refusal shows.
    EXPECT_NE(log.text().find(
                  "WARN zorv_cli_lib::proxy 清理上次的系统代理失败：代理租约正被另一个实例持有"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(fs::exists(lease_path()));
  }
  // Leaving the block above destroyed `held` and so freed the lock.
  controller->recover_on_startup();
  EXPECT_EQ(services()[0]["web"], proxy(true, "corp", 3128));
  EXPECT_FALSE(fs::exists(lease_path()));
}

// A restore killed after any one of its writes: the next start finishes it, so that every
// service ends exactly as the backup holds it. The simulator's "set_limit" lets the first N
// changes through and refuses the rest, which is what the tool sees of a kill after write N.
// A restore writes three settings of two services, each with its state, and the PAC: 13 writes.
// The process is cut off after each of them in turn (one test each, so that a failure names
// the write it followed); after the last the restore is whole by itself.
constexpr int kRestoreWrites = 13;

// The parameter is the number of changes let through before the tool refuses.
class RestoreCutTest : public ControllerTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestoreCutTest, ARestoreCutOffAfterAnyWriteIsFinishedByTheNextStart) {
  const int cut = GetParam();
  // Ethernet's PAC is the odd write in the count: 2 services x 3 settings x 2 writes = 12, plus 1
  // for the PAC.
  base::json ethernet = service("Ethernet", off());
  ethernet["auto_proxy"] = {{"enabled", true}, {"url", "http://wpad.corp/proxy.pac"}};
  // The secure proxy is off but keeps a server and port, so switching it off is not enough;
  // secure.corp:8443 has to return too.
  const std::vector<base::json> before = {
      service("Wi-Fi", proxy(true, "corp", 3128), proxy(false, "secure.corp", 8443)), ethernet};
  set_services(before);
  // A second controller over the same data folder plays the process that dies; the fixture's one
  // plays the next start.
  auto first = ProxyController::with_backend(data_dir, std::make_unique<macos::MacProxy>(),
                                             [] { return ProxyResult<void>(); });
  ASSERT_TRUE(first->enable(17890));
  forget_calls();
  sandbox.set_knobs("networksetup", {{"set_limit", cut}});
  const bool finished = first->disable().has_value();
  sandbox.set_knobs("networksetup", base::json::object());
  // Without this the lock would still be held, and the recovery below would refuse to run.
  first.reset();  // the process dies: its lease lock goes with it
  // With all 13 writes let through, the disable completes and leaves nothing for a next start to
  // do.
  if (cut == kRestoreWrites) {
    EXPECT_TRUE(finished);
    EXPECT_EQ(services(), base::json(before));
    return;
  }
  EXPECT_FALSE(finished) << "the restore needs " << kRestoreWrites << " writes";

  // A late cut may leave no setting at the lease's endpoint any more, so the recovery cannot judge
  // by endpoints alone; it also looks at what a restore would still write.
  controller->recover_on_startup();
  EXPECT_EQ(services(), base::json(before)) << "killed after write " << cut;
  EXPECT_FALSE(fs::exists(lease_path()));
}

// The range excludes its end, so the cuts run from 0, where no write gets through, to 13, where
// the restore is complete.
INSTANTIATE_TEST_SUITE_P(EveryWrite, RestoreCutTest, ::testing::Range(0, kRestoreWrites + 1));

// Without a lease there is no backup to return to, so the leftover is switched off and emptied.
// The log counts 1 because just the web proxy pointed at a local port.
TEST_F(ControllerTest, StartupClearsLeftoversWithoutLease) {
  set_services({service("Wi-Fi", proxy(true, "127.0.0.1", 17893))});
  base::log::CaptureSink log;
  controller->recover_on_startup();
  EXPECT_EQ(services()[0]["web"], proxy(false, "", 0));
  EXPECT_NE(log.text().find("清掉 1 项指向本机代理端口的残留设置（没有对应的租约）"),
            std::string::npos);
}

// The file exists but does not parse. Taking it for a missing lease would send the recovery down
// the path that clears endpoints, with no word that a backup was lost.
TEST_F(ControllerTest, CorruptLeaseIsReportedNotIgnored) {
  ASSERT_TRUE(lease::write_atomic_private(lease_path(), "{"));
  auto result = controller->recover_stale();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("读代理租约失败：")) << result.error();
}

TEST_F(ControllerTest, ConflictingOwner) {
  struct Case {
    base::json web;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {proxy(true, "127.0.0.1", 7890), "127.0.0.1:7890"},
      {proxy(true, "localhost", 17899), "localhost:17899"},
      {proxy(true, "127.0.0.1", 8080), std::nullopt},
      {proxy(true, "192.168.1.2", 7890), std::nullopt},
      {off(), std::nullopt},
  };
  for (const auto& c : cases) {
    set_services({service("Wi-Fi", c.web)});
    EXPECT_EQ(controller->conflicting_owner(), c.expected) << c.web.dump();
  }
  set_services({service("Wi-Fi", proxy(true, "127.0.0.1", 17891))});
  // The endpoint is compared with the lease's before host and port are looked at. The payload can
  // be empty, since nothing is restored here.
  write_lease_for("127.0.0.1:17891", {{"services", base::json::array()}});
  EXPECT_EQ(controller->conflicting_owner(), std::nullopt) << "its own lease endpoint";
}

}  // namespace
}  // namespace zorv_cli_lib::proxy

namespace zorv_cli_lib::proxy::guard_launch {
namespace {

// Calls the launcher that the fixture replaces with a stub. The test program does not run from an
// app bundle, so an error is the expected result; `enable` would log it and carry on.
TEST(GuardLaunch, OutsideABundleThereIsNoGuardToStart) {
  zorv_sim::testing::SandboxEnv sandbox;
  auto started = ensure_running(*base::real_clock());
  ASSERT_FALSE(started);
  // The text between the checked start and end is a path that depends on where the test program
  // lies, so it is left unchecked.
  EXPECT_TRUE(started.error().starts_with("包里没有看门狗二进制（")) << started.error();
  EXPECT_TRUE(started.error().ends_with("zorv-cli-proxy-guard）；崩溃后的代理只能等下次启动恢复"))
      << started.error();
}

}  // namespace
}  // namespace zorv_cli_lib::proxy::guard_launch
