// The real helper program in a fresh sandbox and a network namespace of its own, started by
// the launchd stand-in on the first connection, with the real stub core and the simulators.
// This test binary is signed as the application, so it is the helper's client. Each test's
// first request is the one that makes launchd start the helper, and it is answered.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "base/testing/fd_passing.h"
#include "helper/dns/scutil.h"
#include "helper/dns/testing/dns_testing.h"
#include "platform/codesign.h"
#include "platform/service_management.h"
#include "platform/xpc.h"
#include "sim/testing/sandbox.h"
#include "tun/identity.h"
#include "tun/testing/test_identity.h"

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

// ---- What a hostile local process does with the service socket ----

// A connection to the helper's service that survives an exec; nothing read from it yet.
int raw_connect() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string path = xpc::socket_path(kService).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd;
}

// One frame from the helper; nothing when the connection closed or nothing came for 120 s.
std::optional<xpc::Dictionary> raw_read_frame(int fd) {
  auto read_exactly = [fd](char* out, std::size_t size) {
    while (size > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return false;
      const ssize_t got = ::read(fd, out, size);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char header[4];
  if (!read_exactly(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | header[3];
  std::string body(size, '\0');
  if (size > xpc::kMaxFrame || !read_exactly(body.data(), size)) return std::nullopt;
  auto decoded = xpc::decode(body);
  return decoded ? std::optional<xpc::Dictionary>(*decoded) : std::nullopt;
}

bool raw_write_frame(int fd, const xpc::Dictionary& message) {
  const std::string body = xpc::encode(message);
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(body.size() >> shift);
  frame += body;
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Asks "status" on a connection whose acceptance was already read: "answered" or "refused".
const char* raw_status(int fd) {
  xpc::Dictionary request;
  request.set_string("method", "status");
  if (!raw_write_frame(fd, request)) return "refused";
  return raw_read_frame(fd) ? "answered" : "refused";
}

// Runs `program` with the probe filter (see HelperE2eProbe below) and `env` added.
std::string run_probe(const fs::path& program,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  base::Command command;
  command.argv = {program.string(), "--gtest_filter=HelperE2eProbe.*"};
  command.env = base::current_environment();
  for (const auto& [name, value] : env) base::set_env_entry(*command.env, name, value);
  auto output = base::run(command, std::chrono::milliseconds(180000));
  return output ? output->out : "run failed: " + output.error().message;
}

class HelperE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (time_scale) ::setenv("ZORV_TEST_TIME_SCALE", time_scale, 1);
    // This process takes in what the sandbox's processes leave behind, as launchd does on a
    // real machine, where init here may reap an orphan only seconds later: the launchd
    // stand-in, once the simulator that started it has ended, and a killed helper's core.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    zorv_tun::testing::install_test_identity();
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
    ASSERT_FALSE(helper_pid()) << "launchd starts the helper on the first connection only";
  }

  void TearDown() override {
    ::unsetenv("ZORV_TEST_TIME_SCALE");
    if (!sandbox) return;
    const fs::path state = sandbox->state_dir();
    const int daemon =
        std::atoi(base::read_file(state / "launchd-daemon.pid").value_or("0").c_str());
    const auto helper = helper_pid();
    sandbox.reset();
    // A state write that lands just after the removal makes the folder anew: launchd must
    // end all the same, and take the helper with it.
    fs::create_directories(state);
    EXPECT_TRUE(wait_for(
        [&] {
          if (daemon > 0) (void)::waitpid(daemon, nullptr, WNOHANG);
          return !base::process_running(daemon) && !base::process_running(helper.value_or(0));
        },
        60s));
    std::error_code ec;
    fs::remove_all(state.parent_path().parent_path().parent_path(), ec);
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

  // Takes the lease on a connection of its own, as the application does, and starts the
  // tunnel once the helper has staged the core and the rules (at its start; on a busy machine
  // that takes a while). `lease` holds the connection for the test; `started` is the reply.
  void lease_and_start(std::optional<xpc::ClientConnection>& lease, xpc::Dictionary& started) {
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().description << "\n" << helper_log();
    lease.emplace(std::move(*connection));
    xpc::Dictionary take;
    take.set_string("method", "lease");
    ASSERT_TRUE(lease->send_with_reply(take, std::chrono::steady_clock::now() + 180s));
    ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
    started = call("start", kConfig);
    ASSERT_EQ(started.get_bool("ok"), true) << started.get_string("code").value_or("") << " "
                                            << started.get_string("message").value_or("") << "\n"
                                            << helper_log();
  }

  // One request on a connection of its own; `answered_by` receives the helper's pid.
  xpc::Dictionary call(const std::string& method, std::optional<std::string> config = std::nullopt,
                       pid_t* answered_by = nullptr) {
    auto connection = connect();
    EXPECT_TRUE(connection) << method << ": " << (connection ? "" : connection.error().description)
                            << "\n"
                            << helper_log();
    if (!connection) return {};
    if (answered_by != nullptr) *answered_by = connection->peer().pid;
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
  int last_exit_status() {
    return sandbox->state("launchd")["domains"]["system"][std::string(kService)].value(
        "last_exit_status", -1000);
  }
  std::string start_record() {
    return base::read_file(support() / "helper-starts").value_or("<missing>");
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    return base::eventually(condition, limit);
  }

  // A copy of this binary in the sandbox; unsigned unless signed afterwards.
  fs::path client_copy(const char* name) {
    const fs::path dir = sandbox->root() / "clients";
    fs::create_directories(dir);
    fs::path path = dir / name;
    fs::copy_file("/proc/self/exe", path);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path unsigned_client() {
    fs::path path = client_copy("unsigned");
    // Bytes after the signature hide it: the copy reads as unsigned.
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(16, '\0');
    return path;
  }

  // The test-only scale of the helper's long waits, for the tests that wait them out.
  const char* time_scale = nullptr;
  std::unique_ptr<zorv_sim::testing::SandboxEnv> sandbox;
  fs::path app;
};

// The idle watchdog's 10 minutes and the lease-loss grace's 20 s pass a hundred times faster.
class HelperE2eScaledTest : public HelperE2eTest {
 protected:
  HelperE2eScaledTest() { time_scale = "100"; }
};

TEST_F(HelperE2eTest, LeaseStartStatusStop) {
  const std::vector<std::string> before = primary_dns();
  std::optional<xpc::ClientConnection> lease;
  xpc::Dictionary started;
  ASSERT_NO_FATAL_FAILURE(lease_and_start(lease, started));
  EXPECT_GT(started.get_int64("pid").value_or(0), 0);
  const std::string addr = started.get_string("clash_addr").value_or("");
  const std::string secret = started.get_string("clash_secret").value_or("");
  EXPECT_TRUE(std::regex_match(addr, std::regex(R"(127\.0\.0\.1:\d+)")));
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(started.get_string("since").has_value());
  EXPECT_EQ(started.get_bool("dns_applied"), true) << started.get_string("dns_reason").value_or("");
  EXPECT_EQ(started.get_string("dns_via"), "forwarder");
  EXPECT_EQ(primary_dns(), (std::vector<std::string>{"127.0.0.2", "223.5.5.5"}));
  EXPECT_TRUE(fs::exists(support() / "tun/active.json"));
  EXPECT_TRUE(fs::exists(support() / "tun/sing-box.pid"));

  httplib::Client client("127.0.0.1", std::stoi(addr.substr(addr.find(':') + 1)));
  client.set_bearer_token_auth(secret);
  EXPECT_TRUE(wait_for([&] {
    auto reply = client.Get("/version");
    return reply && reply->status == 200;
  }));
  httplib::Client anonymous("127.0.0.1", std::stoi(addr.substr(addr.find(':') + 1)));
  auto refused = anonymous.Get("/version");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << "the controller answers only with the bearer";

  xpc::Dictionary status = call("status");
  EXPECT_EQ(status.get_bool("running"), true);
  EXPECT_EQ(status.get_int64("pid"), started.get_int64("pid"));
  EXPECT_EQ(status.get_string("clash_secret"), secret);
  EXPECT_EQ(status.get_string("helper_version"), "1.0.7");
  EXPECT_TRUE(status.get_string("helper_build").has_value());

  EXPECT_EQ(call("stop").get_bool("ok"), true);
  EXPECT_FALSE(base::process_exists(static_cast<pid_t>(started.get_int64("pid").value_or(0))));
  EXPECT_FALSE(fs::exists(support() / "tun/active.json"));
  EXPECT_FALSE(fs::exists(support() / "tun/sing-box.pid"));
  EXPECT_EQ(primary_dns(), before);
  EXPECT_EQ(call("status").get_bool("running"), false);
}

TEST_F(HelperE2eTest, UnsignedAndForeignClientsAreRefused) {
  // Copies of this binary: unsigned, signed with another identifier, signed by another team.
  const fs::path unsigned_copy = unsigned_client();
  const fs::path other_id = client_copy("other-id");
  ASSERT_TRUE(
      platform::codesign::sign_file(other_id, "org.other.client", build_team(), build_key()));
  const fs::path other_team = client_copy("other-team");
  auto foreign = platform::codesign::generate_key_pair();
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(platform::codesign::sign_file(
      other_team, "org.zorv.client", platform::codesign::team_for_public_key(foreign->public_pem),
      foreign->private_pem));

  // Each copy runs only the probe below, which reports whether the helper answered.
  for (const fs::path& client : {unsigned_copy, other_id, other_team}) {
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

TEST_F(HelperE2eTest, OnlyTheAdmittedProcessSpeaksOnItsConnection) {
  ASSERT_EQ(call("status").get_bool("ok"), true) << helper_log();
  const fs::path signed_client = fs::read_symlink("/proc/self/exe");
  const fs::path unsigned_copy = unsigned_client();
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + options;
  struct Attack {
    const char* name;
    fs::path program;
    std::vector<std::pair<std::string, std::string>> env;
    const char* refusal;  // in the helper's log
  };
  const Attack attacks[] = {
      {"a library preloaded into the signed client connects, then execs an unsigned program",
       signed_client,
       {{"LD_PRELOAD", ZORV_XPC_PRELOAD},
        {"ASAN_OPTIONS", asan_options},
        {"ZORV_PRELOAD_SOCKET", xpc::socket_path(kService).string()},
        {"ZORV_PRELOAD_EXEC", unsigned_copy.string()}},
       "载入了应用包和系统库目录以外的代码"},
      {"the signed client connects, then execs an unsigned program keeping the socket",
       signed_client,
       {{"ZORV_HELPER_PROBE", "exec"}, {"ZORV_PROBE_NEXT", unsigned_copy.string()}},
       "已换成另一个程序"},
      {"the signed client hands its connection to its unsigned parent",
       unsigned_copy,
       {{"ZORV_HELPER_PROBE", "parent"}, {"ZORV_PROBE_SIGNED", signed_client.string()}},
       "不是接纳的进程"},
  };
  for (const Attack& attack : attacks) {
    const std::string out = run_probe(attack.program, attack.env);
    EXPECT_NE(out.find("PROBE refused"), std::string::npos) << attack.name << "\n" << out;
    EXPECT_TRUE(wait_for([&] { return helper_log().find(attack.refusal) != std::string::npos; }))
        << attack.name << "\n"
        << helper_log();
  }
  EXPECT_EQ(call("status").get_bool("ok"), true) << "the signed application is still served";
}

TEST_F(HelperE2eTest, ATracedChildCannotLendItsConnectionToItsParent) {
  // The child connects, passes the socket up and turns into the signed client under ptrace.
  // No helper runs yet: launchd starts one for this connection, and it looks at the child long
  // after the exec.
  const std::string out = run_probe(
      unsigned_client(),
      {{"ZORV_HELPER_PROBE", "traced"}, {"ZORV_PROBE_SIGNED", fs::read_symlink("/proc/self/exe")}});
  EXPECT_NE(out.find("PROBE refused"), std::string::npos) << out;
  EXPECT_TRUE(wait_for([&] { return helper_log().find("跟踪调试") != std::string::npos; }))
      << helper_log();
  EXPECT_EQ(call("status").get_bool("ok"), true);
}

TEST_F(HelperE2eTest, RestartExits75AndTheNextRequestStartsANewHelper) {
  pid_t first = 0;
  ASSERT_EQ(call("status", std::nullopt, &first).get_bool("ok"), true);
  EXPECT_EQ(helper_pid(), first);
  pid_t restarted = 0;
  EXPECT_EQ(call("restart", std::nullopt, &restarted).get_bool("ok"), true);
  EXPECT_EQ(restarted, first);
  // Right after the reply, while the old helper is still on its way out.
  pid_t next = 0;
  xpc::Dictionary status = call("status", std::nullopt, &next);
  EXPECT_EQ(status.get_bool("ok"), true);
  EXPECT_NE(next, first);
  EXPECT_EQ(last_exit_status(), 75);
  EXPECT_EQ(helper_pid(), next);
  EXPECT_NE(helper_log().find("restart：回复后以 75 退出，等待 launchd 拉起新映像"),
            std::string::npos);
  // The restarted helper removed its own stamp; the new one's is the only one left.
  const std::string record = start_record();
  EXPECT_TRUE(std::regex_match(record, std::regex("[0-9]+"))) << record;
}

TEST_F(HelperE2eTest, ARestartEndsInItsExitWhenItsClientNeverReads) {
  // A status reply's size, and how many replies of that size a socket holds before its writer
  // must wait: the helper's replies fill a never-reading client's socket just as far.
  pid_t first = 0;
  xpc::Dictionary status = call("status", std::nullopt, &first);
  ASSERT_EQ(status.get_bool("ok"), true) << helper_log();
  const std::string reply_frame(4 + xpc::encode(status).size(), 'x');
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::size_t capacity = 0;
  while (::send(pair[0], reply_frame.data(), reply_frame.size(), MSG_DONTWAIT) > 0) ++capacity;
  ::close(pair[0]);
  ::close(pair[1]);

  // That many "status" requests and then "restart", in one go; not one reply is read, so the
  // restart's reply finds the socket full.
  const int fd = raw_connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(raw_read_frame(fd)) << helper_log();
  std::string requests;
  for (std::size_t i = 0; i <= capacity; ++i) {
    xpc::Dictionary request;
    request.set_string("method", i < capacity ? "status" : "restart");
    const std::string body = xpc::encode(request);
    for (int shift = 24; shift >= 0; shift -= 8)
      requests += static_cast<char>(body.size() >> shift);
    requests += body;
  }
  ASSERT_TRUE(base::send_all(fd, requests));
  EXPECT_TRUE(wait_for([&] { return last_exit_status() == 75; }, 120s)) << helper_log();
  pid_t next = 0;
  EXPECT_EQ(call("status", std::nullopt, &next).get_bool("ok"), true);
  EXPECT_NE(next, first);
  ::close(fd);
}

TEST_F(HelperE2eTest, AHugeClientExecutableDoesNotStallTheListener) {
  ASSERT_EQ(call("status").get_bool("ok"), true) << helper_log();
  // A copy of this signed program grown with a hole to 64 GiB, its signature block appended
  // again: the block verifies, and only hashing the whole file would show it does not match.
  const std::string self = *base::read_file("/proc/self/exe");
  const std::size_t block = 16 + [&] {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) {
      length = (length << 8) | static_cast<unsigned char>(self[self.size() - 8 + i]);
    }
    return static_cast<std::size_t>(length);
  }();
  ASSERT_EQ(self.substr(self.size() - 16, 8), "ZORVSIG1");
  const fs::path huge = sandbox->root() / "clients/huge";
  fs::create_directories(huge.parent_path());
  {
    std::ofstream out(huge, std::ios::binary);
    out.write(self.data(), static_cast<std::streamsize>(self.size() - block));
  }
  fs::resize_file(huge, std::uintmax_t{64} << 30);
  {
    std::ofstream out(huge, std::ios::binary | std::ios::app);
    out.write(self.data() + self.size() - block, static_cast<std::streamsize>(block));
  }
  ::chmod(huge.c_str(), 0755);

  // The huge client connects first (the marker file says so), then the application calls.
  const fs::path marker = sandbox->root() / "clients/huge-connected";
  base::Command command;
  command.argv = {huge.string(), "--gtest_filter=HelperE2eProbe.*"};
  command.env = base::current_environment();
  base::set_env_entry(*command.env, "ZORV_HELPER_PROBE", "marker");
  base::set_env_entry(*command.env, "ZORV_PROBE_MARKER", marker.string());
  auto attacker = base::Child::spawn(command);
  ASSERT_TRUE(attacker);
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }, 120s));
  auto connection =
      xpc::ClientConnection::connect(kService, xpc::ServerPolicy{.require_root = true},
                                     std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(connection) << connection.error().description << "\n" << helper_log();
  xpc::Dictionary request;
  request.set_string("method", "status");
  EXPECT_TRUE(connection->send_with_reply(request, std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(wait_for([&] {
    return helper_log().find(fmt::format(
               "OSStatus {}", platform::codesign::kErrSecCSBadObjectFormat)) != std::string::npos;
  })) << helper_log();
  (void)attacker->kill(SIGKILL);
  (void)attacker->wait();
}

TEST_F(HelperE2eTest, ATooLargeConfigurationIsTheHelpersRefusal) {
  ASSERT_EQ(call("status").get_bool("ok"), true);
  ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
  // Far above the helper's 512 KiB gate, and above what the transport once carried (4 MiB).
  const std::string config =
      R"({"log":{"level":"info"},"padding":")" + std::string(std::size_t{5} << 20, 'x') + R"("})";
  xpc::Dictionary refused = call("start", config);
  EXPECT_EQ(refused.get_bool("ok"), false);
  EXPECT_EQ(refused.get_string("code"), "config_too_large")
      << refused.get_string("message").value_or("");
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

TEST_F(HelperE2eTest, ATerminationDuringAStartLeavesNoCoreBehind) {
  ASSERT_EQ(call("status").get_bool("ok"), true);
  ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
  // The start reads its new core's start time before anything records the core. This ps
  // names the core it was asked about and holds the start there until the test lets it go.
  const fs::path hold = sandbox->root() / "ps-hold";
  fs::create_directories(hold);
  const fs::path ps = sandbox->root() / "bin/ps";
  fs::remove(ps);
  ASSERT_TRUE(
      base::write_file(ps,
                       fmt::format("#!/bin/sh\n"
                                   "case \"$1 $2 $3 $(readlink /proc/$4/exe)\" in\n"
                                   "  '-o lstart= -p '*/sing-box)\n"
                                   "    echo \"$4\" > {0}/core.tmp && mv {0}/core.tmp {0}/core\n"
                                   "    while [ ! -e {0}/go ]; do sleep 0.05; done ;;\n"
                                   "esac\n"
                                   "exec /bin/ps \"$@\"\n",
                                   hold.string()),
                       0755));
  auto start = std::async(std::launch::async, [&] {
    // Its reply may never come: the helper ends.
    if (auto connection = connect()) {
      xpc::Dictionary request;
      request.set_string("method", "start");
      request.set_data("config", kConfig);
      (void)connection->send_with_reply(request, std::chrono::steady_clock::now() + 180s);
    }
  });
  ASSERT_TRUE(wait_for([&] { return fs::exists(hold / "core"); }, 180s)) << helper_log();
  const pid_t core = std::atoi(base::read_file(hold / "core").value_or("0").c_str());
  ASSERT_GT(core, 0);
  const auto helper = helper_pid();
  ASSERT_TRUE(helper);
  ASSERT_EQ(::kill(*helper, SIGTERM), 0);
  // The helper ends at once, or says that it waits for the start under way: either way the
  // start may go on now.
  EXPECT_TRUE(wait_for([&] {
    return !helper_pid() || helper_log().find("等待进行中的 start 结束") != std::string::npos;
  })) << helper_log();
  ASSERT_TRUE(base::write_file(hold / "go", ""));
  start.get();
  EXPECT_TRUE(wait_for([&] { return !helper_pid() && last_exit_status() == 0; })) << helper_log();
  // This process takes in a core the helper left behind, and reaps it once it ends.
  const bool ended = wait_for(
      [&] { return ::waitpid(core, nullptr, WNOHANG) == core || !base::process_exists(core); });
  EXPECT_TRUE(ended) << "the core outlived the helper\n" << helper_log();
  if (!ended) {
    ::kill(core, SIGKILL);
    (void)::waitpid(core, nullptr, 0);
  }
}

TEST_F(HelperE2eTest, ARestartDuringAStopLeavesNoCoreBehind) {
  ASSERT_EQ(call("status").get_bool("ok"), true);
  ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
  // A core slow to stop: it takes SIGTERM only once it is ready, two minutes on, so the
  // stop's grace runs out and it is killed five seconds after the stop began.
  sandbox->set_knobs("stub-core", {{"run", {{"ready_after_ms", 120000}}}});
  const xpc::Dictionary started = call("start", kConfig);
  ASSERT_EQ(started.get_bool("ok"), true) << helper_log();
  const auto core = static_cast<pid_t>(started.get_int64("pid").value_or(0));
  ASSERT_GT(core, 0);

  auto stop = std::async(std::launch::async, [&] {
    // Its reply may never come: the helper ends.
    if (auto connection = connect()) {
      xpc::Dictionary request;
      request.set_string("method", "stop");
      (void)connection->send_with_reply(request, std::chrono::steady_clock::now() + 180s);
    }
  });
  // The stop has taken the core and waits for it to end.
  ASSERT_TRUE(wait_for([&] { return call("status").get_bool("running") == false; }))
      << helper_log();
  ASSERT_EQ(call("restart").get_bool("ok"), true) << helper_log();
  ASSERT_TRUE(wait_for([&] { return last_exit_status() == 75 && !helper_pid(); })) << helper_log();
  stop.get();
  // The helper is gone: a core still running now is one that no helper ends any more. This
  // process took it in and reaps it.
  const bool ended = ::waitpid(core, nullptr, WNOHANG) == core || !base::process_exists(core);
  EXPECT_TRUE(ended) << "the core outlived the helper\n" << helper_log();
  if (!ended) {
    ::kill(core, SIGKILL);
    (void)::waitpid(core, nullptr, 0);
  }
}

TEST_F(HelperE2eTest, AHelperKilledMidTunnelPutsTheDnsBackAtItsNextStart) {
  const base::json before = sandbox->state("scutil")["store"];
  ASSERT_EQ(call("status").get_bool("ok"), true);
  ASSERT_TRUE(wait_for([&] { return staged(); }, 240s)) << helper_log();
  const xpc::Dictionary started = call("start", kConfig);
  ASSERT_EQ(started.get_bool("ok"), true) << helper_log();
  const auto core = static_cast<pid_t>(started.get_int64("pid").value_or(0));
  const auto pid = helper_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return last_exit_status() == -SIGKILL && !helper_pid(); }));
  ASSERT_NE(sandbox->state("scutil")["store"], before) << "the dead helper put nothing back";

  // The next helper restores from the snapshot its predecessor left before it answers. Its
  // start-up sweep ends the core left running, which this process took in and reaps as it
  // ends: the sweep waits for the core to be gone.
  auto status = std::async(std::launch::async, [&] { return call("status"); });
  EXPECT_TRUE(wait_for([&] {
    return ::waitpid(core, nullptr, WNOHANG) == core || !base::process_exists(core);
  })) << helper_log();
  ASSERT_EQ(status.get().get_bool("ok"), true) << helper_log();
  EXPECT_EQ(sandbox->state("scutil")["store"], before) << helper_log();
  EXPECT_FALSE(fs::exists(support() / "tun/dns-snapshot.json"));
}

TEST_F(HelperE2eTest, AThirdStartWithinTenMinutesEndsTheCrashLoop) {
  // Two helpers that die without an orderly exit leave their start stamps behind.
  for (int crash = 0; crash < 2; ++crash) {
    pid_t pid = 0;
    ASSERT_EQ(call("status", std::nullopt, &pid).get_bool("ok"), true);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return last_exit_status() == -SIGKILL && !helper_pid(); }));
  }
  const std::string two = start_record();
  ASSERT_TRUE(std::regex_match(two, std::regex("[0-9]+\n[0-9]+"))) << two;

  // A connection makes launchd start the third helper, which exits with 0 before it
  // listens: the connection is never accepted, so the helper's credentials, the first bytes
  // of every accepted connection, never arrive. The connection is a plain one so that the
  // test ends once that is seen instead of waiting out a client's deadline.
  base::UniqueFd third(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(third.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = xpc::socket_path(kService).string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::connect(third.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  EXPECT_TRUE(wait_for(
      [&] {
        return helper_log().find("10 分钟内第 3 次启动，正常退出以打断崩溃循环") !=
               std::string::npos;
      },
      60s))
      << helper_log();
  EXPECT_TRUE(wait_for([&] { return last_exit_status() == 0; }));
  char byte = 0;
  EXPECT_EQ(::recv(third.get(), &byte, 1, MSG_DONTWAIT), -1) << "the connection was answered";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(start_record(), two) << "a refused start leaves no stamp";
}

TEST_F(HelperE2eScaledTest, IdleForTenMinutesExits) {
  pid_t pid = 0;
  ASSERT_EQ(call("status", std::nullopt, &pid).get_bool("ok"), true);
  EXPECT_TRUE(wait_for([&] { return last_exit_status() == 0 && !helper_pid(); }, 120s))
      << helper_log();
  EXPECT_FALSE(base::process_exists(pid));
  EXPECT_NE(helper_log().find("空闲退出：无连接、无租约、10 分钟无请求"), std::string::npos)
      << helper_log();
  EXPECT_EQ(start_record(), "") << "an orderly exit removes its stamp";
}

TEST_F(HelperE2eScaledTest, ALostLeaseStopsTheTunnelAfterTheGrace) {
  const std::vector<std::string> before = primary_dns();
  std::optional<xpc::ClientConnection> lease;
  xpc::Dictionary started;
  ASSERT_NO_FATAL_FAILURE(lease_and_start(lease, started));
  const auto core = static_cast<pid_t>(started.get_int64("pid").value_or(0));
  ASSERT_TRUE(base::process_exists(core));
  const int helper = *helper_pid();

  lease->cancel();  // the application went away
  EXPECT_TRUE(wait_for([&] { return last_exit_status() == 0 && !helper_pid(); }, 120s))
      << helper_log();
  EXPECT_FALSE(base::process_exists(helper));
  const std::string log = helper_log();
  EXPECT_NE(log.find("[diag] presence 租约断开，进入 20 秒宽限"), std::string::npos) << log;
  EXPECT_NE(log.find("[diag] presence 租约断开且无新租约，停止隧道后退出"), std::string::npos)
      << log;
  EXPECT_EQ(last_exit_status(), 0);
  EXPECT_FALSE(base::process_exists(core));
  EXPECT_FALSE(fs::exists(support() / "tun/active.json"));
  EXPECT_EQ(primary_dns(), before);
}

std::string process_start(pid_t pid) {
  base::Command command;
  command.argv = {"/bin/ps", "-o", "lstart=", "-p", std::to_string(pid)};
  command.env = base::current_environment();
  base::set_env_entry(*command.env, "LC_ALL", "C");
  auto output = base::run(command, std::chrono::milliseconds(60000));
  if (!output) return {};
  std::string text = output->out;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

TEST_F(HelperE2eTest, StartUpSweepSignalsOnlyTheRecordedCore) {
  // A core left by an earlier helper: its executable and start time are in "sing-box.pid".
  const fs::path tun = support() / "tun";
  fs::create_directories(tun);
  ::chmod(tun.c_str(), 0700);
  const fs::path core = sandbox->root() / "stale/sing-box";
  fs::create_directories(core.parent_path());
  fs::copy_file("/bin/sleep", core);
  ::chmod(core.c_str(), 0755);
  base::Command command;
  command.argv = {core.string(), "300"};
  auto stale = base::Child::spawn(command);
  ASSERT_TRUE(stale);
  const pid_t pid = static_cast<pid_t>(stale->pid());
  ASSERT_TRUE(wait_for([&] { return fs::read_symlink(fmt::format("/proc/{}/exe", pid)) == core; }));
  const std::string started = process_start(pid);
  ASSERT_FALSE(started.empty());

  // Recorded with another start time: the pid may name another process by now.
  auto record = [&](const std::string& start) {
    ASSERT_TRUE(base::write_file(tun / "sing-box.pid",
                                 fmt::format("{}\n{}\n{}\n", pid, start, core.string())));
    ASSERT_TRUE(base::write_file(tun / "active.json", "{}"));
  };
  record("Thu Jan  1 00:00:00 1970");
  ASSERT_EQ(call("status").get_bool("ok"), true);
  EXPECT_TRUE(base::process_exists(pid));
  EXPECT_FALSE(fs::exists(tun / "sing-box.pid"));
  EXPECT_FALSE(fs::exists(tun / "active.json"));

  // Recorded as it is: the next helper's sweep ends it with SIGTERM. (The restart's own stop
  // removes the files, so they are written once the old helper is gone.)
  ASSERT_EQ(call("restart").get_bool("ok"), true);
  ASSERT_TRUE(wait_for([&] { return last_exit_status() == 75 && !helper_pid(); }));
  record(started);
  // A core left by an earlier helper is no child of the next one: whoever adopted it reaps it
  // as it ends. This test's own child, reaped only once the call is answered, would stay a
  // zombie that the sweep takes for a core outliving its grace; so it is reaped meanwhile.
  auto status = std::async(std::launch::async, [&] { return call("status"); });
  std::optional<base::ExitStatus> ended;
  EXPECT_TRUE(wait_for([&] {
    auto done = stale->try_wait();
    if (done && *done) ended = **done;
    return ended.has_value();
  }));
  ASSERT_EQ(status.get().get_bool("ok"), true);
  ASSERT_TRUE(ended) << helper_log();
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_NE(helper_log().find(fmt::format("收掉上次遗留的 sing-box pid={}", pid)),
            std::string::npos);
}

// Run inside the client copies of the refusal and attack tests: the mode in
// ZORV_HELPER_PROBE, the outcome printed as "PROBE answered" or "PROBE refused".
TEST(HelperE2eProbe, Probe) {
  const char* probe = std::getenv("ZORV_HELPER_PROBE");
  if (probe == nullptr) GTEST_SKIP();
  const std::string mode = probe;
  auto env = [](const char* name) { return std::string(std::getenv(name)); };
  auto exec_probe = [](const std::string& program, const char* mode, int fd) {
    ::setenv("ZORV_HELPER_PROBE", mode, 1);
    ::setenv("ZORV_PROBE_FD", std::to_string(fd).c_str(), 1);
    std::string path = program;
    char filter[] = "--gtest_filter=HelperE2eProbe.*";
    char* const argv[] = {path.data(), filter, nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  };
  if (mode == "fd") {  // speaks on a connection it was given
    std::printf("PROBE %s\n", raw_status(std::stoi(env("ZORV_PROBE_FD"))));
  } else if (mode == "exec") {  // connects, then becomes ZORV_PROBE_NEXT keeping the socket
    const int fd = raw_connect();
    (void)raw_read_frame(fd);
    exec_probe(env("ZORV_PROBE_NEXT"), "fd", fd);
  } else if (mode == "marker") {  // connects, says so in ZORV_PROBE_MARKER, waits for the verdict
    const int fd = raw_connect();
    (void)base::write_file(env("ZORV_PROBE_MARKER"), "connected");
    std::printf("PROBE %s\n", fd >= 0 && raw_read_frame(fd) ? "accepted" : "refused");
  } else if (mode == "handoff") {  // connects and hands the socket over ZORV_PROBE_FD
    const int channel = std::stoi(env("ZORV_PROBE_FD"));
    const int fd = raw_connect();
    (void)raw_read_frame(fd);
    (void)base::send_fd(channel, fd);
    char byte = 0;
    (void)!::read(channel, &byte, 1);  // stays until the parent is done
  } else if (mode == "parent") {       // runs ZORV_PROBE_SIGNED as "handoff" and speaks for it
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string program = env("ZORV_PROBE_SIGNED");
    const pid_t child = ::fork();
    if (child == 0) exec_probe(program, "handoff", ::dup(pair[1]));
    ::close(pair[1]);
    const int fd = base::receive_fd(pair[0]);
    std::printf("PROBE %s\n", fd < 0 ? "refused (nothing handed over)" : raw_status(fd));
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
  } else if (mode == "traced") {  // a traced child connects and becomes ZORV_PROBE_SIGNED
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string program = env("ZORV_PROBE_SIGNED");
    const pid_t child = ::fork();
    if (child == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      (void)base::send_fd(pair[1], raw_connect());
      exec_probe(program, "idle", -1);  // stops at the exec, as the signed program
    }
    const int fd = base::receive_fd(pair[0]);
    int status = 0;
    ::waitpid(child, &status, 0);  // the exec stop
    const bool accepted = fd >= 0 && raw_read_frame(fd).has_value();
    std::printf("PROBE %s\n", accepted ? raw_status(fd) : "refused");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  } else {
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
    std::printf("PROBE %s\n",
                reply ? "answered" : ("refused " + reply.error().description).c_str());
  }
}

}  // namespace
