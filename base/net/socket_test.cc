/*
 * Exercises the socket functions against real loopback and Unix sockets within one process. The
 * system picks the ports through port 0 and local_port, so parallel runs do not collide. Waits
 * that should succeed get 10 seconds, which only a failure would use up, while waits meant to time
 * out get 50 milliseconds. Failures are checked by kind, errno or message, since callers see all
 * three.
 */
#include "base/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"

namespace base::net {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

TEST(Socket, ParsesOnlyWholeIpv4Addresses) {
  auto parsed = parse_ipv4("223.5.5.5:53");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_string(*parsed), "223.5.5.5:53");
  // These cover no colon, an empty port, a port one above the 16-bit range, trailing text, a name,
  // IPv6 and an empty host.
  for (const char* bad : {"223.5.5.5", "223.5.5.5:", "223.5.5.5:65536", "223.5.5.5:5x", "host:53",
                          "[::1]:53", ":53"}) {
    auto refused = parse_ipv4(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput) << bad;
    EXPECT_EQ(refused.error().message, std::string("invalid socket address ") + bad);
  }
}

TEST(Socket, ErrorsNameTheOperationAndTheAddress) {
  auto udp = bind_udp(loopback(0), Blocking::kNonBlocking);
  ASSERT_TRUE(udp);
  const std::uint16_t port = local_port(udp->get()).value();
  EXPECT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The first socket still holds the port, so this bind must fail.
  auto taken = bind_udp(loopback(port), Blocking::kBlocking);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "bind udp " + address + ": Address already in use (os error 98)");
  EXPECT_EQ(taken.error().sys_errno, EADDRINUSE);

  // Nothing listens on the UDP socket's port over TCP.
  auto tcp = open_tcp(Blocking::kBlocking);
  ASSERT_TRUE(tcp);
  auto refused = connect_within(tcp->get(), loopback(port), in(10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "connect " + address + ": Connection refused (os error 111)");
}

TEST(Socket, DatagramsWithoutWaiting) {
  auto server = bind_udp(loopback(0), Blocking::kNonBlocking);
  ASSERT_TRUE(server);
  const sockaddr_in server_address = loopback(local_port(server->get()).value());
  // Bound to every local address; the connect below settles its source address and makes it accept
  // datagrams from the server alone.
  auto client = bind_udp(any_ipv4(0), Blocking::kNonBlocking);
  ASSERT_TRUE(client);
  ASSERT_TRUE(connect_datagram(client->get(), server_address));

  // Four bytes, deliberately shorter than the 22-byte message sent below.
  char buffer[4];
  auto nothing = receive_datagram(server->get(), buffer);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "nothing waiting is no error";

  ASSERT_TRUE(send_datagram(client->get(), "longer than the buffer"));
  // receive_datagram does not wait, so the test waits for delivery first.
  ASSERT_TRUE(wait_readable(server->get(), in(10s)));
  auto got = receive_datagram(server->get(), buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->length, 22u) << "the whole length, so that a cut datagram shows";
  EXPECT_EQ(std::string(buffer, 4), "long");

  // The reply goes to the sender address that the receive recorded, the only way the server knows
  // its client.
  ASSERT_TRUE(send_datagram_to(server->get(), "back", (*got)->from, (*got)->from_length));
  ASSERT_TRUE(wait_readable(client->get(), in(10s)));
  auto back = receive_datagram(client->get(), buffer);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(std::string(buffer, (*back)->length), "back");

  // A datagram to a closed port: the refusal comes back on the next receive.
  server->reset();
  ASSERT_TRUE(send_datagram(client->get(), "anyone?"));
  // poll wakes for the pending error as well as for data, so this wait succeeds although no
  // datagram comes.
  ASSERT_TRUE(wait_readable(client->get(), in(10s)));
  auto refused = receive_datagram(client->get(), buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno, ECONNREFUSED);
}

// The forwarder's TCP listener takes connections without blocking; a descriptor that is no
// listener is an error that says what failed.
TEST(Socket, AcceptsWaitingConnectionsOnly) {
  auto listener = listen_tcp(loopback(0), Blocking::kNonBlocking);
  ASSERT_TRUE(listener) << listener.error().message;
  auto none = accept_stream(listener->get(), Blocking::kNonBlocking);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  const auto port = local_port(listener->get());
  ASSERT_TRUE(port);
  auto client = open_tcp(Blocking::kBlocking);
  ASSERT_TRUE(client);
  ASSERT_TRUE(connect_within(client->get(), loopback(*port), in(10s)));
  // Makes sure the connection has reached the listener's queue, which a non-blocking accept would
  // otherwise report as empty.
  ASSERT_TRUE(wait_readable(listener->get(), in(10s)));
  auto taken = accept_stream(listener->get(), Blocking::kNonBlocking);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_TRUE(*taken);
  // The mode and the close-on-exec flag are read back from the kernel, because accept_stream must
  // set them on the new descriptor itself.
  EXPECT_NE(::fcntl((*taken)->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl((*taken)->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A connected socket is not listening, which accept answers with EINVAL.
  auto not_a_listener = accept_stream(client->get(), Blocking::kNonBlocking);
  ASSERT_FALSE(not_a_listener);
  EXPECT_EQ(not_a_listener.error().sys_errno, EINVAL);
  EXPECT_NE(not_a_listener.error().message.find("accept a tcp connection"), std::string::npos);
}

TEST(Socket, StreamsWithinADeadline) {
  auto listener = listen_tcp(loopback(0), Blocking::kBlocking);
  ASSERT_TRUE(listener);
  const sockaddr_in address = loopback(local_port(listener->get()).value());
  auto client = open_tcp(Blocking::kBlocking);
  ASSERT_TRUE(client);
  ASSERT_TRUE(connect_within(client->get(), address, in(10s)));
  // The connect has finished, so a connection is already queued and this blocking accept returns
  // with it.
  UniqueFd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.valid());

  ASSERT_TRUE(send_all(client->get(), "abc", in(10s)));
  char buffer[4];
  // Takes "abc" at once, then spends the 50 ms waiting for a fourth byte.
  auto early = receive_exact(peer.get(), buffer, in(50ms));
  ASSERT_FALSE(early) << "three bytes of four";
  EXPECT_EQ(early.error().kind, ErrorKind::kTimedOut);
  EXPECT_EQ(early.error().message, "receive: timed out");

  // What the timed-out read took is spent: the next read starts with the next bytes.
  ASSERT_TRUE(send_all(client->get(), "defg", in(10s)));
  ASSERT_TRUE(receive_exact(peer.get(), buffer, in(10s)));
  EXPECT_EQ(std::string(buffer, 4), "defg");

  client->reset();
  // Closing the client ends the stream, so recv returns 0 with nothing read and the call fails
  // rather than waiting out its deadline.
  auto closed = receive_exact(peer.get(), buffer, in(10s));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::kUnavailable);
}

// A fresh folder under the test's temporary folder, removed at the end.
class UnixSocket : public ::testing::Test {
 protected:
  base::TempDir m_folder{"zorv-unix-"};
  // Must stay below m_folder: members are initialised in declaration order, and this one is taken
  // from it.
  const std::filesystem::path& m_dir = m_folder.path();
};

TEST_F(UnixSocket, ListensWithItsModeAndKnowsThePeersUser) {
  // An empty folder would turn the path into a relative "s.sock" in the working directory.
  ASSERT_FALSE(m_dir.empty());
  const std::filesystem::path path = m_dir / "s.sock";
  const sockaddr_un address = unix_address(path).value();
  auto listener = listen_unix(address, 0600, 8);
  ASSERT_TRUE(listener) << listener.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Compared exactly, since bind alone would leave a mode that depends on the umask of whoever
  // runs the tests.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = listen_unix(address, 0600, 8);
  ASSERT_FALSE(again) << "a file at the path is left for the caller";
  EXPECT_EQ(again.error().sys_errno, EADDRINUSE);
  // rfind from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(again.error().message.rfind("bind " + path.string() + ": ", 0), 0u);

  auto client = open_unix_stream();
  ASSERT_TRUE(client);
  EXPECT_NE(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(connect_unix(client->get(), address));
  auto peer = accept_stream(listener->get(), Blocking::kBlocking);
  ASSERT_TRUE(peer && *peer);
  // Both ends belong to this process, so each must report its effective user.
  EXPECT_EQ(peer_uid((*peer)->get()).value(), ::geteuid());
  EXPECT_EQ(peer_uid(client->get()).value(), ::geteuid());

  char buffer[8];
  // The connection is open but silent, which must be a time-out and not the 0 that stands for a
  // closed peer.
  auto nothing = receive_some((*peer)->get(), buffer, in(50ms));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ErrorKind::kTimedOut);
  ASSERT_TRUE(send_all(client->get(), "hello", in(10s)));
  auto got = receive_some((*peer)->get(), buffer, in(10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "hello");
  client->reset();
  EXPECT_EQ(receive_some((*peer)->get(), buffer, in(10s)).value(), 0u) << "the peer closed";

  // A thread waiting for the next connection wakes when the listener is shut down.
  std::thread waiter([&] { EXPECT_FALSE(accept_stream(listener->get(), Blocking::kBlocking)); });
  // It does not matter whether the thread is already blocked: an accept that starts after the
  // shutdown fails as well. The listener stays open until the join, so its number cannot be reused
  // under the thread.
  ASSERT_TRUE(shut_down(listener->get()));
  waiter.join();
}

TEST_F(UnixSocket, ErrorsNameThePath) {
  ASSERT_FALSE(m_dir.empty());
  // 200 characters exceed the address field whatever the temporary folder is called.
  auto too_long = unix_address(m_dir / std::string(200, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(too_long.error().message.rfind("socket path too long: ", 0), 0u);

  const std::filesystem::path nobody = m_dir / "nobody.sock";
  auto client = open_unix_stream();
  ASSERT_TRUE(client);
  // No file was ever made at this path, so the failure is ENOENT rather than a refused connection.
  auto refused = connect_unix(client->get(), unix_address(nobody).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno, ENOENT);
  EXPECT_EQ(refused.error().message,
            "connect " + nobody.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace base::net
