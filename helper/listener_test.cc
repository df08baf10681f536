#include "helper/listener.h"

#include <gtest/gtest.h>

#include "helper/identity_install.h"
#include "helper/testing/fake_dns.h"
#include "sim/testing/sandbox.h"

namespace zorv_tun::helper::macos {
namespace {

namespace fs = std::filesystem;
using platform::xpc::Dictionary;

const bool kIdentityInstalled = (zorv_cli_helper::tun_identity::install(), true);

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

TEST(HandleMessage, RepliesWithoutACore) {
  zorv_sim::testing::SandboxEnv sandbox;
  SupervisorEnv env;
  env.support_dir = sandbox.root() / "Library/Application Support/zorv-cli";
  env.library_root = sandbox.root() / "Library";
  env.applications = sandbox.root() / "Applications";
  env.exe_path = [] { return base::Result<fs::path>(fs::path("/nowhere/helper")); };
  env.clock = base::real_clock();
  env.users = [](uid_t) { return std::optional<UserEntry>(); };
  auto dns = std::make_shared<testing::FakeDns>();
  env.dns = dns;
  env.requirement_check = [](const fs::path&, bool, const std::string&, std::uint32_t) {
    return TextResult<void>();
  };
  auto supervisor = std::make_shared<Supervisor>(std::move(env));
  auto connection = std::make_shared<RecordingConnection>();
  std::vector<int> exits;
  auto gate = std::make_shared<ExitGate>();
  gate->arm([&] { connection->door_closed = true; });
  ServeOptions options{"abc123", [&](int status) { exits.push_back(status); }, gate};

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
  EXPECT_EQ(status.size(), 5u);

  EXPECT_EQ(send("lease").get_bool("ok"), true);
  EXPECT_EQ(supervisor->lease_count(), 1u);
  EXPECT_FALSE(supervisor->release_lease(0));
  EXPECT_TRUE(supervisor->release_lease(reinterpret_cast<std::uintptr_t>(connection.get())));
  EXPECT_FALSE(supervisor->release_lease(reinterpret_cast<std::uintptr_t>(connection.get())))
      << "a lease ends once";

  Dictionary start = send("start");
  EXPECT_EQ(start.get_bool("ok"), false) << "no config: the empty text is refused";

  EXPECT_EQ(send("flush_dns").get_bool("ok"), true);
  EXPECT_EQ(send("restore_dns").get_bool("ok"), true);
  EXPECT_EQ(supervisor->in_flight.load(), 0u);
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(connection->door_closed);

  // "restart" takes no new connection from before its reply on: the next request must reach
  // the next helper.
  EXPECT_EQ(send("restart").get_bool("ok"), true);
  EXPECT_TRUE(connection->door_closed_at_reply.back());
  EXPECT_EQ(exits, std::vector<int>{75});
}

}  // namespace
}  // namespace zorv_tun::helper::macos
