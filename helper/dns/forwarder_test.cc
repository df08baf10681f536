#include "helper/dns/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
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

TEST_F(Forwarder, AtMost64QueriesAndConnectionsInProgress) {
  // Answers held back 2 s (within the 3 s upstream limit) keep the first 64 queries in
  // progress.
  FakeUpstream upstream("223.5.5.5", 2s);
  ASSERT_TRUE(upstream.ok());
  ASSERT_TRUE(start(std::nullopt));

  // Twice: the limit holds again once the first 64 have been answered, and every answer
  // goes to the client that asked.
  for (int round = 0; round < 2; ++round) {
    std::vector<base::UniqueFd> clients;
    for (int i = 0; i < kMaxWork; ++i) {
      clients.push_back(udp_client());
      const std::string query = make_query(static_cast<std::uint16_t>(i), "held.example");
      ::send(clients.back().get(), query.data(), query.size(), 0);
    }
    // Several threads receive at once, so the 64 are surely in progress only once the upstream
    // has seen them all.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (upstream.udp_queries() < kMaxWork * (round + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(upstream.udp_queries(), kMaxWork * (round + 1));
    const std::string extra = make_query(0xffff, "extra.example");
    EXPECT_EQ(ask_udp(extra), servfail(extra))
        << "round " << round << ": the 65th query is answered SERVFAIL at once";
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

TEST_F(Forwarder, MalformedInputIsDroppedOrAnsweredWithoutACrash) {
  ASSERT_TRUE(start(std::nullopt));
  // A datagram shorter than a header gets no answer: the next answer is for the next query.
  base::UniqueFd client = udp_client();
  ::send(client.get(), "0123456789a", 11, 0);
  const std::string query = make_query(0x0102, "after.example");
  ::send(client.get(), query.data(), query.size(), 0);
  EXPECT_EQ(receive(client.get()), servfail(query));

  const std::string compressed =
      std::string("\x00\x09\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
      std::string("\xc0\x0c\x00\x01\x00\x01", 6);
  const std::string truncated = make_query(3, "cut.example").substr(0, 20);
  const std::string garbage(300, '\xff');
  for (const std::string& bad : {compressed, truncated, garbage}) {
    EXPECT_EQ(ask_udp(bad), servfail(bad));
  }
  EXPECT_EQ(ask_udp(compressed)->size(), 12u);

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
