#include "helper/dns/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/testing/eventually.h"
#include "helper/dns/testing/dns_testing.h"
#include "sim/net_state.h"
#include "sim/sim.h"
#include "sim/testing/sandbox.h"
#include "tun/testing/test_identity.h"

namespace zorv_tun::helper::macos::dns_forwarder {
namespace {

using namespace std::chrono_literals;
using helper::testing::fake_answer;
using helper::testing::FakeUpstream;
using helper::testing::make_query;

sockaddr_in forwarder_address() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  return addr;
}

void set_receive_timeout(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

base::UniqueFd udp_client() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  set_receive_timeout(fd.get(), 20s);
  sockaddr_in to = forwarder_address();
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

std::optional<std::string> receive(int fd) {
  std::string buffer(65536, '\0');
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::string> ask_udp(const std::string& query) {
  base::UniqueFd fd = udp_client();
  ::send(fd.get(), query.data(), query.size(), 0);
  return receive(fd.get());
}

base::UniqueFd tcp_client() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_receive_timeout(fd.get(), 20s);
  sockaddr_in to = forwarder_address();
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

std::string frame_of(const std::string& message) {
  std::string frame;
  frame.push_back(static_cast<char>(message.size() >> 8));
  frame.push_back(static_cast<char>(message.size() & 0xff));
  return frame + message;
}

// The answer to one framed query, or nothing when the forwarder closed the connection.
std::optional<std::string> ask_tcp(int fd, const std::string& query) {
  const std::string frame = frame_of(query);
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  return read_frame(fd);
}

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    zorv_tun::testing::install_test_identity();
    const std::string entered = helper::testing::enter_private_network();
    ASSERT_EQ(entered, "") << "these tests bind 127.0.0.2:53 in a network namespace of their own";
  }
  void TearDown() override { stop(); }

  zorv_sim::testing::SandboxEnv env;
};

TEST_F(Forwarder, RelaysQueriesBothWaysOverUdpAndTcp) {
  FakeUpstream upstream("223.5.5.5");
  ASSERT_TRUE(upstream.ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start(std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorv-cli-helper: 回环别名已添加 127.0.0.2\n"
            "zorv-cli-helper: DNS 转发器已监听 127.0.0.2:53 → 223.5.5.5:53 (utun=None)\n");
  EXPECT_TRUE(is_running());
  EXPECT_EQ(listen_addr(), "127.0.0.2:53");

  const std::string query = make_query(0x1234, "example.com");
  EXPECT_EQ(ask_udp(query), fake_answer(query));
  base::UniqueFd tcp = tcp_client();
  EXPECT_EQ(ask_tcp(tcp.get(), query), fake_answer(query));
  const std::string second = make_query(0x4321, "second.example");
  EXPECT_EQ(ask_tcp(tcp.get(), second), fake_answer(second)) << "one connection, two frames";
  EXPECT_EQ(upstream.udp_queries(), 1);
  EXPECT_EQ(upstream.tcp_queries(), 2);

  // A second start only hands over the interface; the alias is not added twice.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start(std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(zorv_sim::recorded_calls("ifconfig"),
            (std::vector<std::vector<std::string>>{{"lo0"}, {"lo0", "alias", "127.0.0.2", "up"}}));

  ::testing::internal::CaptureStderr();
  stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zorv-cli-helper: DNS 转发器已停止\n");
  EXPECT_FALSE(is_running());

  // Started again with the alias already in place: no alias command runs.
  ASSERT_TRUE(start(std::nullopt));
  EXPECT_EQ(zorv_sim::recorded_calls("ifconfig").size(), 3u);
  EXPECT_EQ(ask_udp(query), fake_answer(query));
}

TEST_F(Forwarder, QueriesLeaveThroughTheTunnelInterface) {
  FakeUpstream upstream("223.5.5.5");
  ASSERT_TRUE(upstream.ok());
  // The stub core's tunnel interface, and a non-tunnel interface carrying the same address.
  ASSERT_TRUE(zorv_sim::update_state("net", [](base::json& state) {
    state["interfaces"][3]["lines"].push_back("inet 172.20.0.1 netmask 0xffffffff");
  }));
  const base::json config =
      base::parse_json(
          R"({"inbounds":[{"type":"mixed"},{"type":"tun","address":["172.20.0.1/30"]}]})")
          .value();
  EXPECT_EQ(tun_index(config), std::nullopt) << "an address on en0 is not the tunnel";
  auto name = zorv_sim::register_tun_interface("172.20.0.1", "lo", ::getpid());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "utun4");
  const auto index = tun_index(config);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, ::if_nametoindex("lo"));
  EXPECT_EQ(
      tun_index(
          base::parse_json(R"({"inbounds":[{"type":"tun","address":"172.20.0.1/30"}]})").value()),
      index);
  EXPECT_EQ(tun_index(base::parse_json(R"({"inbounds":[{"type":"tun","address":[1]}]})").value()),
            std::nullopt);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start(index));
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("(utun=Some(" + std::to_string(*index) + "))"),
      std::string::npos);
  const std::string query = make_query(7, "bound.example");
  EXPECT_EQ(ask_udp(query), fake_answer(query));
  base::UniqueFd tcp = tcp_client();
  EXPECT_EQ(ask_tcp(tcp.get(), query), fake_answer(query));

  // An interface that has gone: the bound exchange fails and the unbound retry answers.
  set_utun(999999);
  EXPECT_EQ(ask_udp(query), fake_answer(query));
  base::UniqueFd tcp2 = tcp_client();
  EXPECT_EQ(ask_tcp(tcp2.get(), query), fake_answer(query));
}

TEST_F(Forwarder, ServfailWhenTheUpstreamIsDown) {
  ASSERT_TRUE(start(std::nullopt));
  const std::string query = make_query(0xbeef, "down.example");
  EXPECT_EQ(ask_udp(query), servfail(query));
  base::UniqueFd tcp = tcp_client();
  EXPECT_EQ(ask_tcp(tcp.get(), query), std::nullopt) << "no SERVFAIL on TCP: the connection ends";
}

TEST_F(Forwarder, ServfailAtTheDeadlineAfterARetryWithoutTheInterface) {
  // An upstream that takes queries and never answers.
  base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in upstream{};
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons(53);
  ::inet_pton(AF_INET, "223.5.5.5", &upstream.sin_addr);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&upstream), sizeof upstream), 0);
  ASSERT_TRUE(start(::if_nametoindex("lo"), Limits{.udp_upstream = 200ms}));
  const std::string query = make_query(0x0303, "silent.example");
  EXPECT_EQ(ask_udp(query), servfail(query));
  int seen = 0;
  char buffer[512];
  while (::recv(silent.get(), buffer, sizeof buffer, 0) > 0) ++seen;
  EXPECT_EQ(seen, 2) << "once through the interface, once without";
}

TEST_F(Forwarder, AtMost64QueriesAndConnectionsInProgress) {
  // The upstream holds its answers until they are released, which keeps the first 64 queries
  // in progress; the upstream limit is far away so that no held query meets it on a busy
  // machine.
  FakeUpstream upstream("223.5.5.5", FakeUpstream::Answers::kHeld);
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(start(std::nullopt, Limits{.udp_upstream = 60s}));

  // Twice: the limit holds again once the first 64 have been answered, and every answer
  // goes to the client that asked.
  for (int round = 0; round < 2; ++round) {
    std::vector<base::UniqueFd> clients;
    for (int i = 0; i < kMaxWork; ++i) {
      clients.push_back(udp_client());
      const std::string query = make_query(static_cast<std::uint16_t>(i), "held.example");
      ::send(clients.back().get(), query.data(), query.size(), 0);
    }
    // The 64 are surely in progress only once the upstream has seen them all.
    ASSERT_TRUE(base::eventually([&] { return upstream.udp_queries() == kMaxWork * (round + 1); }))
        << "round " << round << ": the upstream saw " << upstream.udp_queries();
    const std::string extra = make_query(0xffff, "extra.example");
    EXPECT_EQ(ask_udp(extra), servfail(extra))
        << "round " << round << ": the 65th query is answered SERVFAIL at once";
    upstream.release();
    for (int i = 0; i < kMaxWork; ++i) {
      const std::string query = make_query(static_cast<std::uint16_t>(i), "held.example");
      EXPECT_EQ(receive(clients[static_cast<std::size_t>(i)].get()), fake_answer(query))
          << "round " << round << ", query " << i;
    }
  }

  // 64 idle connections hold every TCP worker (each waits up to 5 s for a frame).
  std::vector<base::UniqueFd> idle;
  idle.reserve(kMaxWork);
  for (int i = 0; i < kMaxWork; ++i) idle.push_back(tcp_client());
  base::UniqueFd refused = tcp_client();
  const std::string query = make_query(1, "tcp.example");
  EXPECT_EQ(ask_tcp(refused.get(), query), std::nullopt) << "the 65th connection is closed";
  EXPECT_EQ(ask_tcp(idle.front().get(), query), fake_answer(query)) << "the first is still served";
}

// Datagrams that are not queries. `held` would each hold a slot until the upstream deadline if
// relayed, as the fake upstream answers none of them (nor would a resolver); `other` are answered.
struct Junk {
  std::vector<std::string> held;
  std::vector<std::string> other;
};

Junk junk_datagrams() {
  const std::string query = make_query(0x5151, "junk.example");
  std::string response = query;
  response[2] = static_cast<char>(response[2] | 0x80);
  std::string status = query;
  status[2] = static_cast<char>((status[2] & 0x87) | (2 << 3));
  std::string two = query;
  two[5] = 2;
  return {
      {response, std::string("\x51\x52\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12),
       std::string("\x51\x53\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01", 18),
       std::string(40, '\xff')},
      {status, two, std::string("0123456789a")}};
}

TEST_F(Forwarder, MalformedInputIsDroppedWithoutACrash) {
  ASSERT_TRUE(start(std::nullopt));
  // Datagrams that are not queries get no answer: the next answer is for the next query.
  base::UniqueFd client = udp_client();
  const Junk junk = junk_datagrams();
  for (const auto* kind : {&junk.held, &junk.other}) {
    for (const std::string& bad : *kind) ::send(client.get(), bad.data(), bad.size(), 0);
  }
  const std::string query = make_query(0x0102, "after.example");
  ::send(client.get(), query.data(), query.size(), 0);
  EXPECT_EQ(receive(client.get()), servfail(query)) << "the upstream is down";

  // A zero length prefix ends the connection without an answer.
  base::UniqueFd tcp = tcp_client();
  ::send(tcp.get(), "\0\0", 2, MSG_NOSIGNAL);
  EXPECT_EQ(read_frame(tcp.get()), std::nullopt);
  EXPECT_TRUE(is_running()) << "malformed input never stops the relay";
}

TEST_F(Forwarder, AcceptedConnectionsWaitForASlowClient) {
  FakeUpstream upstream("223.5.5.5");
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(start(std::nullopt));
  base::UniqueFd tcp = tcp_client();
  // The relay must block for the frame, not find an empty non-blocking socket and hang up.
  std::this_thread::sleep_for(300ms);
  const std::string query = make_query(9, "slow.example");
  ::send(tcp.get(), frame_of(query).data(), 1, MSG_NOSIGNAL);
  std::this_thread::sleep_for(300ms);
  const std::string rest = frame_of(query).substr(1);
  ::send(tcp.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_frame(tcp.get()), fake_answer(query));
}

TEST_F(Forwarder, JunkTakesNoSlotFromQueries) {
  FakeUpstream upstream("223.5.5.5");
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(start(std::nullopt));
  // Junk before every query: half as much again as there are slots, all of it queued before the
  // forwarder may have read any (few enough datagrams for the socket's buffer).
  const Junk junk = junk_datagrams();
  base::UniqueFd attacker = udp_client();
  const auto send_junk = [&](const std::string& bad) {
    ASSERT_EQ(::send(attacker.get(), bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
  };
  std::vector<base::UniqueFd> clients;
  for (std::size_t i = 0; i < kMaxWork; ++i) {
    send_junk(junk.held[i % junk.held.size()]);
    if (i % 2 == 0) send_junk(junk.held[(i + 1) % junk.held.size()]);
    if (i % 4 == 0) send_junk(junk.other[(i / 4) % junk.other.size()]);
    clients.push_back(udp_client());
    const std::string query = make_query(static_cast<std::uint16_t>(i), "legit.example");
    ::send(clients.back().get(), query.data(), query.size(), 0);
  }
  for (std::size_t i = 0; i < kMaxWork; ++i) {
    const std::string query = make_query(static_cast<std::uint16_t>(i), "legit.example");
    ASSERT_EQ(receive(clients[i].get()), fake_answer(query)) << "query " << i;
  }
  // The attacker's own query is answered, and that is the first thing the attacker receives.
  const std::string query = make_query(0x7777, "attacker.example");
  ::send(attacker.get(), query.data(), query.size(), 0);
  EXPECT_EQ(receive(attacker.get()), fake_answer(query));
}

// An upstream that answers every query with a volley of datagrams that are not its answer (empty,
// short, garbage, a wrong identifier, the query itself, another question), then the answer.
class HostileUpstream {
 public:
  HostileUpstream() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, "223.5.5.5", &addr.sin_addr);
    m_ok = ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval pause{0, 100'000};
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    m_thread = std::thread([this] { serve(); });
  }
  ~HostileUpstream() {
    m_stop = true;
    m_thread.join();
  }
  bool ok() const { return m_ok; }

 private:
  void serve() {
    while (!m_stop.load()) {
      std::string query(65536, '\0');
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(m_fd.get(), query.data(), query.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      query.resize(static_cast<std::size_t>(n));
      std::string wrong_id = fake_answer(query);
      wrong_id[1] = static_cast<char>(wrong_id[1] ^ 1);
      const std::string other = fake_answer(
          make_query(static_cast<std::uint16_t>((static_cast<unsigned char>(query[0]) << 8) |
                                                static_cast<unsigned char>(query[1])),
                     "other.example"));
      const std::string volley[] = {"",
                                    std::string("\x12\x34\x81\x80\x00", 5),
                                    std::string(300, '\xff'),
                                    wrong_id,
                                    query,
                                    other,
                                    fake_answer(query)};
      for (const std::string& datagram : volley) {
        ::sendto(m_fd.get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
      }
    }
  }

  base::UniqueFd m_fd;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST_F(Forwarder, OnlyTheUpstreamsAnswerReachesTheClient) {
  HostileUpstream upstream;
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(start(std::nullopt));
  for (std::uint16_t id : {1, 2, 3}) {
    const std::string query = make_query(id, "forged.example");
    EXPECT_EQ(ask_udp(query), fake_answer(query)) << "query " << id;
  }
}

TEST_F(Forwarder, SlowTcpClientsDoNotKeepOthersOut) {
  FakeUpstream upstream("223.5.5.5");
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(start(std::nullopt, Limits{.tcp_idle = 500ms, .tcp_frame = 500ms}));
  // Every connection slot taken: half by clients that announce a long frame and then send it one
  // byte at a time, far more often than any per-read time-out, half by clients that send
  // nothing.
  std::vector<base::UniqueFd> slow;
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < kMaxWork / 2; ++i) {
    slow.push_back(tcp_client());
    ::send(slow.back().get(), "\xff\xff", 2, MSG_NOSIGNAL);
    idle.push_back(tcp_client());
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (const base::UniqueFd& fd : slow) ::send(fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  // A client turned away tries again, as resolvers do; it is served while the trickle goes on.
  const std::string query = make_query(0x2468, "patient.example");
  std::optional<std::string> answer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    base::UniqueFd tcp = tcp_client();
    answer = ask_tcp(tcp.get(), query);
    if (!answer) std::this_thread::sleep_for(20ms);
  }
  done = true;
  trickle.join();
  EXPECT_EQ(answer, fake_answer(query));
}

TEST_F(Forwarder, ARelayWhoseLoopDiedIsRebuilt) {
  FakeUpstream upstream("223.5.5.5");
  ASSERT_TRUE(upstream.ok());
  // A loop thread has ended once before: UBSan checks the type of a thread's state as the
  // thread ends, through a pipe that it could not open while the descriptors are used up.
  ASSERT_TRUE(start(std::nullopt));
  stop();
  ASSERT_TRUE(start(std::nullopt));
  const std::string query = make_query(0x0d0d, "rebuilt.example");
  ASSERT_EQ(ask_udp(query), fake_answer(query));
  // The loop dies of a socket error: a connection arrives when the process has no descriptor
  // left to accept it with.
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Copies of one descriptor of our own fill the table, whatever the test's standard input is.
  const base::UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(filler.valid());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit low{256, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::UniqueFd> fillers;
  for (base::UniqueFd fd(::dup(filler.get())); fd.valid();
       fd = base::UniqueFd(::dup(filler.get()))) {
    fillers.push_back(std::move(fd));
  }
  const sockaddr_in to = forwarder_address();
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const bool died = base::eventually([] { return !is_running(); });
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(died);

  // The status check's rebuild: a start while the dead relay is still in its slot.
  const auto rebuilt = start(std::nullopt);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(ask_udp(query), fake_answer(query));
  base::UniqueFd tcp = tcp_client();
  EXPECT_EQ(ask_tcp(tcp.get(), query), fake_answer(query));
}

TEST(Servfail, AnswersFromTheQueryAlone) {
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  };
  const std::string header_only("\xab\xcd\x01\x20\x00\x00\x00\x01\x00\x02\x00\x03", 12);
  const std::string q = make_query(0x0a0b, "a.example");
  std::string q_answer = q;
  q_answer[2] = '\x81';
  q_answer[3] = '\x02';
  const std::string two = q.substr(0, 5) + "\x02" + q.substr(6) + q.substr(12);
  std::string two_answer = two;
  two_answer[2] = '\x81';
  two_answer[3] = '\x02';
  const Case cases[] = {
      {"short", "0123", ""},
      {"header without questions", header_only,
       std::string("\xab\xcd\x81\x22\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"one question", q, q_answer},
      {"two questions", two, two_answer},
      {"trailing records dropped", q + std::string(16, '\x7f'), q_answer},
      {"compressed name",
       std::string("\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c", 14),
       std::string("\x00\x01\x80\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"name past the end", q.substr(0, 15),
       std::string("\x0a\x0b\x81\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"type and class cut", q.substr(0, q.size() - 1),
       std::string("\x0a\x0b\x81\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"more questions than bytes", two.substr(0, 12) + q.substr(12),
       std::string("\x0a\x0b\x81\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const Case& c : cases) EXPECT_EQ(servfail(c.query), c.answer) << c.name;
}

}  // namespace
}  // namespace zorv_tun::helper::macos::dns_forwarder
