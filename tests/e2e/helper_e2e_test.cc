// The real helper program in a fresh sandbox and a network namespace of its own, started by
// the launchd stand-in on the first connection, with the real stub core and the simulators.
// This test binary is signed as the application, so it is the helper's client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "helper/dns/scutil.h"
#include "helper/dns/testing/dns_testing.h"
#include "platform/codesign.h"
#include "platform/service_management.h"
#include "platform/xpc.h"
#include "sim/testing/sandbox.h"
#include "tun/identity.h"

namespace {

namespace fs = std::filesystem;
namespace xpc = platform::xpc;
using namespace std::chrono_literals;

constexpr std::string_view kService = "com.zorv.cli.helper";

const char* kConfig = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.20.0.1/30"], "auto_route": true}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rule_set": [{"tag": "geosite-cn"}],
            "rules": [{"rule_set": "geosite-cn", "outbound": "direct"}], "final": "direct"}
})";

std::string build_key() {
  return *base::read_file(zorv_sim::testing::build_dir() / "codesign/signing-key.pem");
}

class HelperE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zorv_tun::helper::testing::install_helper_identity();
    const std::string entered = zorv_tun::helper::testing::enter_private_network();
    ASSERT_TRUE(entered.empty()) << entered;
    sandbox = std::make_unique<zorv_sim::testing::SandboxEnv>();
    app = sandbox->root() / "Applications/zorv-cli.app";
    // The bundle's main executable carries its identifier: this signed test binary.
    const fs::path main = app / "Contents/MacOS/zorv-cli";
    fs::remove(main);
    fs::copy_file("/proc/self/exe", main);
    ::chmod(main.c_str(), 0755);
    ASSERT_TRUE(platform::codesign::sign_bundle(app, build_key()));
    sandbox->set_knobs("smappservice", {{"bundle", app.string()}});
    auto registered = platform::service_management::register_daemon("com.zorv.cli.helper.plist");
    ASSERT_TRUE(registered) << registered.error().description;
    // The first connection makes launchd start the helper. That connection is not always
    // answered by the XPC stand-in, so it only wakes the helper; the tests start after it.
    (void)xpc::ClientConnection::connect(kService, xpc::ServerPolicy{},
                                         std::chrono::steady_clock::now() + 15s);
    ASSERT_TRUE(wait_for([&] { return helper_pid().has_value(); }, 60s));
  }

  base::Result<xpc::ClientConnection, xpc::TransportError> connect() {
    xpc::ServerPolicy policy;
    // The identity fixture's team is not the build's; the helper is signed with the build's.
    policy.requirement = platform::codesign::requirement_text("zorv-cli-helper", build_team());
    return xpc::ClientConnection::connect(kService, policy,
                                          std::chrono::steady_clock::now() + 180s);
  }

  std::string build_team() {
    return platform::codesign::team_for_public_key(
        *base::read_file(zorv_sim::testing::build_dir() / "codesign/anchor.pem"));
  }

  xpc::Dictionary call(std::string method, std::optional<std::string> config = std::nullopt) {
    auto connection = connect();
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().description);
    if (!connection) return {};
    xpc::Dictionary request;
    request.set_string("method", method);
    if (config) request.set_data("config", *config);
    auto reply = connection->send_with_reply(request, std::chrono::steady_clock::now() + 180s);
    EXPECT_TRUE(reply) << method << ": " << (reply ? "" : reply.error().description);
    return reply ? *reply : xpc::Dictionary{};
  }

  fs::path support() { return sandbox->root() / "Library/Application Support/zorv-cli"; }
  std::string helper_log() {
    return base::read_file(sandbox->state_dir() / "launchd-com.zorv.cli.helper.log").value_or("");
  }
  bool staged() {
    const std::string log = helper_log();
    return log.find("规则预置完成") != std::string::npos &&
           log.find("运行时预热完成") != std::string::npos;
  }
  std::vector<std::string> primary_dns() {
    auto service = zorv_tun::helper::macos::dns::primary_service_within(std::nullopt);
    if (!service) return {"error: " + service.error()};
    auto dns = zorv_tun::helper::macos::dns::read_service_dns_within(*service, std::nullopt);
    if (!dns) return {"error: " + dns.error()};
    return dns->servers;
  }
  std::optional<int> helper_pid() {
    auto state = sandbox->state("launchd");
    auto& job = state["domains"]["system"][std::string(kService)];
    if (!job.is_object() || !job["pid"].is_number_integer()) return std::nullopt;
    return job["pid"].get<int>();
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    return base::eventually(condition, limit);
  }

  std::unique_ptr<zorv_sim::testing::SandboxEnv> sandbox;
  fs::path app;
};

TEST_F(HelperE2eTest, LeaseStartStatusStop) {
  const std::vector<std::string> before = primary_dns();
  auto lease = connect();
  ASSERT_TRUE(lease) << lease.error().description << "\n" << helper_log();
  xpc::Dictionary take;
  take.set_string("method", "lease");
  ASSERT_TRUE(lease->send_with_reply(take, std::chrono::steady_clock::now() + 180s));

  // The helper stages the core and the rules at start; on a busy machine that takes a while.
  ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
  xpc::Dictionary started = call("start", kConfig);
  ASSERT_EQ(started.get_bool("ok"), true) << started.get_string("code").value_or("") << " "
                                          << started.get_string("message").value_or("") << "\n"
                                          << helper_log();
  EXPECT_GT(started.get_int64("pid").value_or(0), 0);
  const std::string addr = started.get_string("clash_addr").value_or("");
  const std::string secret = started.get_string("clash_secret").value_or("");
  EXPECT_TRUE(std::regex_match(addr, std::regex(R"(127\.0\.0\.1:\d+)")));
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(started.get_string("since").has_value());
  EXPECT_EQ(started.get_bool("dns_applied"), true) << started.get_string("dns_reason").value_or("");
  EXPECT_EQ(started.get_string("dns_via"), "forwarder");
  EXPECT_EQ(primary_dns(), (std::vector<std::string>{"127.0.0.2", "223.5.5.5"}));

  httplib::Client client("127.0.0.1", std::stoi(addr.substr(addr.find(':') + 1)));
  client.set_bearer_token_auth(secret);
  EXPECT_TRUE(wait_for([&] {
    auto reply = client.Get("/version");
    return reply && reply->status == 200;
  }));

  xpc::Dictionary status = call("status");
  EXPECT_EQ(status.get_bool("running"), true);
  EXPECT_EQ(status.get_int64("pid"), started.get_int64("pid"));
  EXPECT_EQ(status.get_string("clash_secret"), secret);
  EXPECT_EQ(status.get_string("helper_version"), "1.0.7");
  EXPECT_TRUE(status.get_string("helper_build").has_value());

  EXPECT_EQ(call("stop").get_bool("ok"), true);
  EXPECT_FALSE(fs::exists(support() / "tun/active.json"));
  EXPECT_FALSE(fs::exists(support() / "tun/sing-box.pid"));
  EXPECT_EQ(primary_dns(), before);
  EXPECT_EQ(call("status").get_bool("running"), false);
}

TEST_F(HelperE2eTest, UnsignedAndForeignClientsAreRefused) {
  // Copies of this binary: unsigned, signed with another identifier, signed by another team.
  const fs::path dir = sandbox->root() / "clients";
  fs::create_directories(dir);
  auto copy = [&](const char* name) {
    const fs::path path = dir / name;
    fs::copy_file("/proc/self/exe", path);
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const fs::path unsigned_client = copy("unsigned");
  {
    // Bytes after the signature hide it: the copy reads as unsigned.
    std::ofstream(unsigned_client, std::ios::app | std::ios::binary) << std::string(16, '\0');
  }
  const fs::path other_id = copy("other-id");
  ASSERT_TRUE(
      platform::codesign::sign_file(other_id, "org.other.client", build_team(), build_key()));
  const fs::path other_team = copy("other-team");
  auto foreign = platform::codesign::generate_key_pair();
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(platform::codesign::sign_file(
      other_team, "org.zorv.client", platform::codesign::team_for_public_key(foreign->public_pem),
      foreign->private_pem));

  // Each copy runs only the probe below, which reports whether the helper answered.
  for (const fs::path& client : {unsigned_client, other_id, other_team}) {
    base::Command command;
    command.argv = {client.string(), "--gtest_filter=HelperE2eProbe.*"};
    command.env = base::current_environment();
    base::set_env_entry(*command.env, "ZORV_HELPER_PROBE", "1");
    auto output = base::run(command, std::chrono::milliseconds(60000));
    ASSERT_TRUE(output);
    EXPECT_NE(output->out.find("PROBE refused"), std::string::npos) << client << "\n"
                                                                    << output->out;
  }
  EXPECT_TRUE(wait_for([&] { return helper_log().find("拒绝连接") != std::string::npos; }));
  // The signed application is still served.
  EXPECT_EQ(call("status").get_bool("ok"), true);
}

TEST_F(HelperE2eTest, RestartExits75AndLaunchdStartsANewHelper) {
  ASSERT_EQ(call("status").get_bool("ok"), true);
  const auto first = helper_pid();
  ASSERT_TRUE(first);
  EXPECT_EQ(call("restart").get_bool("ok"), true);
  EXPECT_TRUE(wait_for([&] {
    return sandbox->state("launchd")["domains"]["system"][std::string(kService)].value(
               "last_exit_status", -1) == 75;
  }));
  // launchd starts a new helper image on a later connection.
  (void)xpc::ClientConnection::connect(kService, xpc::ServerPolicy{},
                                       std::chrono::steady_clock::now() + 15s);
  EXPECT_TRUE(wait_for(
      [&] {
        auto now = helper_pid();
        return now && now != first;
      },
      60s));
}

TEST_F(HelperE2eTest, TerminationRestoresTheDns) {
  const std::vector<std::string> before = primary_dns();
  ASSERT_EQ(call("status").get_bool("ok"), true);
  ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
  ASSERT_EQ(call("start", kConfig).get_bool("ok"), true) << helper_log();
  EXPECT_NE(primary_dns(), before);
  const auto pid = helper_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] {
    return sandbox->state("launchd")["domains"]["system"][std::string(kService)].value(
               "last_exit_status", -1) == 0;
  }));
  EXPECT_EQ(primary_dns(), before);
}

// Run inside the client copies of the refusal test: one status call, its outcome printed.
TEST(HelperE2eProbe, Probe) {
  if (std::getenv("ZORV_HELPER_PROBE") == nullptr) GTEST_SKIP();
  xpc::ServerPolicy policy;
  policy.require_root = true;
  auto connection =
      xpc::ClientConnection::connect(kService, policy, std::chrono::steady_clock::now() + 180s);
  if (!connection) {
    std::printf("PROBE refused %s\n", connection.error().description.c_str());
    return;
  }
  xpc::Dictionary request;
  request.set_string("method", "status");
  auto reply = connection->send_with_reply(request, std::chrono::steady_clock::now() + 180s);
  std::printf("PROBE %s\n", reply ? "answered" : ("refused " + reply.error().description).c_str());
}

}  // namespace
