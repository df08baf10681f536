/*
 * Drives `handle_message` directly, with no listener, against a real `Supervisor` placed in a
 * sandbox with faked DNS. A recording connection keeps the replies and an exit function that only
 * notes its status keeps the test process alive through "restart". The first test walks the
 * methods while no core runs; the second sets up the states in which "restart" and "status" must
 * refuse.
 */
#include "helper/listener.h"

#include <gtest/gtest.h>

#include "helper/identity_install.h"
#include "helper/testing/fake_dns.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

namespace fs = std::filesystem;
using platform::xpc::Dictionary;

// Initialised before the tests run, since "status" reads the version from the installed identity.
const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

// Stores each reply together with the state of the gate at that moment, which makes the order of
// closing and replying visible to a test.
class RecordingConnection final : public platform::xpc::ServerConnection {
 public:
  const platform::xpc::PeerInfo& peer() const override { return m_peer; }
  base::Result<void> send(const Dictionary& reply) override {
    replies.push_back(reply);
    door_closed_at_reply.push_back(door_closed);
    return {};
  }
  void cancel() override {}
  std::vector<Dictionary> replies;
  bool door_closed = false;
  std::vector<bool> door_closed_at_reply;

 private:
  platform::xpc::PeerInfo m_peer{1, 501, 20};
};

// A supervisor over the sandbox with the DNS faked and every bundle trusted.
std::shared_ptr<Supervisor> supervisor_in(const zorv_sim::testing::SandboxEnv& sandbox) {
  SupervisorEnv env;
  env.support_dir = sandbox.root() / "Library/Application Support/zorv-cli";
  env.library_root = sandbox.root() / "Library";
  env.applications = sandbox.root() / "Applications";
  // The users, the executable path and the requirement check are stubs as well, so no outcome
  // depends on the accounts or bundles of the machine running the test.
  env.exe_path = [] { return base::Result<fs::path>(fs::path("/nowhere/helper")); };
  env.clock = base::real_clock();
  env.users = [](uid_t) { return std::optional<UserEntry>(); };
  env.dns = std::make_shared<testing::FakeDns>();
  env.requirement_check = [](const fs::path&, bool, const std::string&, std::uint32_t) {
    return TextResult<void>();
  };
  return std::make_shared<Supervisor>(std::move(env));
}

TEST(HandleMessage, RepliesWithoutACore) {
  zorv_sim::testing::SandboxEnv sandbox;
  auto supervisor = supervisor_in(sandbox);
  auto connection = std::make_shared<RecordingConnection>();
  std::vector<int> exits;
  auto gate = std::make_shared<ExitGate>();
  // The gate's action only flips a flag; `send` copies that flag next to each reply.
  gate->arm([&] { connection->door_closed = true; });
  ServeOptions options{"abc123", [&](int status) { exits.push_back(status); }, gate};

  // An empty optional leaves the "method" field out altogether, which is not the same request as
  // one with an unknown name.
  auto send = [&](std::optional<std::string> method) {
    Dictionary request;
    if (method) request.set_string("method", *method);
    handle_message(supervisor, connection, request, options);
    return connection->replies.back();
  };

  Dictionary missing = send(std::nullopt);
  EXPECT_EQ(missing.get_bool("ok"), false);
  EXPECT_EQ(missing.get_string("code"), "bad_request");
  EXPECT_EQ(missing.get_string("message"), "未知方法：");
  EXPECT_EQ(send("reboot").get_string("message"), "未知方法：reboot");

  Dictionary status = send("status");
  EXPECT_EQ(status.get_bool("ok"), true);
  EXPECT_EQ(status.get_bool("running"), false);
  EXPECT_EQ(status.get_int64("pid"), 0);
  EXPECT_EQ(status.get_string("helper_build"), "abc123");
  EXPECT_EQ(status.get_string("helper_version"), "1.0.7");
  // The five are ok, running, helper_build, helper_version and pid. The exact count catches core
  // or DNS fields that slip into a reply without a core.
  EXPECT_EQ(status.size(), 5u);

  EXPECT_EQ(send("lease").get_bool("ok"), true);
  EXPECT_EQ(supervisor->lease_count(), 1u);
  // No connection has address 0, so releasing that key must not touch the lease just taken.
  EXPECT_FALSE(supervisor->release_lease(0));
  EXPECT_TRUE(supervisor->release_lease(reinterpret_cast<std::uintptr_t>(connection.get())));
  EXPECT_FALSE(supervisor->release_lease(reinterpret_cast<std::uintptr_t>(connection.get())))
      << "a lease ends once";

  Dictionary start = send("start");
  EXPECT_EQ(start.get_bool("ok"), false) << "no config: the empty text is refused";

  EXPECT_EQ(send("flush_dns").get_bool("ok"), true);
  EXPECT_EQ(send("restore_dns").get_bool("ok"), true);
  // Every request so far, refused ones included, has to be matched by its end.
  EXPECT_EQ(supervisor->requests_in_flight(), 0u);
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(connection->door_closed);

  // "restart" takes no new connection from before its reply on: the next request must reach
  // the next helper.
  EXPECT_EQ(send("restart").get_bool("ok"), true);
  // Looks at the flag recorded with the reply, not at its present value, which would be true even
  // if the gate closed after the reply.
  EXPECT_TRUE(connection->door_closed_at_reply.back());
  // The recording exit returns, so handling ran on to its end; 75 must have been passed exactly
  // once.
  EXPECT_EQ(exits, std::vector<int>{75});
}

// Each refusal is paired with near cases that must still be answered, so that a condition made too
// broad fails here too.
TEST(HandleMessage, PreconditionRefusals) {
  zorv_sim::testing::SandboxEnv sandbox;
  auto supervisor = supervisor_in(sandbox);
  auto connection = std::make_shared<RecordingConnection>();
  std::vector<int> exits;
  // An empty build and a null gate cover the optional parts of the options.
  ServeOptions options{"", [&](int status) { exits.push_back(status); }, nullptr};
  auto send = [&](const std::string& method) {
    Dictionary request;
    request.set_string("method", method);
    handle_message(supervisor, connection, request, options);
    return connection->replies.back();
  };
  auto expect_refusal = [](const Dictionary& reply, std::string_view message) {
    EXPECT_EQ(reply.get_bool("ok"), false) << message;
    EXPECT_EQ(reply.get_string("code"), "precondition_failed") << message;
    EXPECT_EQ(reply.get_string("message"), std::string(message));
    // The three are ok, code and message; a refusal must not carry result fields.
    EXPECT_EQ(reply.size(), 3u) << message;
  };

  // "restart" while a start holds the start lock: refused, and the helper stays.
  {
    std::lock_guard starting(supervisor->start_lock());
    expect_refusal(send("restart"), "正在启动连接，稍后再重启后台组件");
  }
  EXPECT_TRUE(exits.empty());

  // "status" while a core runs, the presence lease is lost and no lease is held.
  base::Command sleeper{
      .argv = {"/bin/sleep", "60"}, .out = base::Stdio::null(), .err = base::Stdio::null()};
  // A real process stands in for the core, so that its pid is genuine and `stop_child` has
  // something to end.
  auto core = base::Child::spawn(sleeper);
  ASSERT_TRUE(core);
  const auto pid = static_cast<std::uint32_t>(core->pid());
  ASSERT_TRUE(supervisor->register_child(
      std::move(*core),
      Running{"127.0.0.1:9090", std::string(32, 'a'), "2024-01-01T00:00:00Z", pid}, 501));
  supervisor->set_lease_lost(true);
  expect_refusal(send("status"), "presence 租约已断开，隧道将在宽限期结束后停止");
  // A lease held again: "status" answers, whatever the flag says.
  EXPECT_EQ(send("lease").get_bool("ok"), true);
  // Set again after the lease, so the flag is true here whatever taking the lease did to it, and
  // the answer must come from the lease count.
  supervisor->set_lease_lost(true);
  Dictionary held = send("status");
  EXPECT_EQ(held.get_bool("ok"), true);
  EXPECT_EQ(held.get_int64("pid"), pid);
  // No core: nothing is about to stop, so "status" answers too.
  supervisor->stop_child("test");
  // Now the flag is set and no lease is held, so the missing core is the only reason left for an
  // answer.
  ASSERT_TRUE(supervisor->release_lease(reinterpret_cast<std::uintptr_t>(connection.get())));
  supervisor->set_lease_lost(true);
  EXPECT_EQ(send("status").get_bool("running"), false);
  EXPECT_EQ(supervisor->requests_in_flight(), 0u);
}

}  // namespace
}  // namespace zorv_tun::helper::macos
