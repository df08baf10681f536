/*
 * Builds and answers DNS messages by hand and runs a small resolver on real sockets.
 * `enter_private_network` comes first, because the public resolvers' addresses can be bound only
 * once it has added them to the loopback device. Each `FakeUpstream` then runs one UDP and one TCP
 * thread, and both get their replies from `fake_answer`. The threads wait in 50 ms slices and look
 * at `m_stop` in between, which is what lets the destructor join them.
 */
#include "helper/dns/testing/dns_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base/process.h"
#include "sim/testing/https_server.h"

namespace zorv_tun::helper::testing {

namespace {

using namespace std::chrono_literals;

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// Failure shows only as an invalid descriptor, which `ok()` reads later.
base::UniqueFd bound_socket(int type, const std::string& ip) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // Lets a new upstream bind port 53 while TCP connections of an earlier one are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = address_of(ip, 53);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (type == SOCK_STREAM && ::listen(fd.get(), 256) != 0) return {};
  return fd;
}

// Also true when the peer hung up or the socket has an error, since poll reports those too; the
// read that follows finds out which.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool read_exact(int fd, char* data, std::size_t size, const std::atomic<bool>& stop) {
  std::size_t got = 0;
  while (got < size) {
    if (stop.load()) return false;
    if (!wait_readable(fd, 50ms)) continue;
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string enter_private_network() {
  if (std::string entered = zorv_sim::testing::enter_private_loopback(); !entered.empty()) {
    return entered;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/sbin/ip", "addr", "add", "223.5.5.5/32", "dev", "lo"},
      {"/usr/sbin/ip", "addr", "add", "119.29.29.29/32", "dev", "lo"},
  };
  // Runs after the namespace switch, so the addresses land on the new loopback device. The first
  // failing step ends the setup.
  for (const auto& argv : steps) {
    auto done = base::run(base::Command{.argv = argv}, 10s);
    if (!done) return done.error().message;
    if (!done->status.success()) return argv[1] + " " + argv[2] + ": " + done->err;
  }
  return {};
}

std::string make_query(std::uint16_t id, const std::string& name) {
  std::string query;
  query.push_back(static_cast<char>(id >> 8));
  query.push_back(static_cast<char>(id & 0xff));
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t start = 0;
  // Each label becomes a length byte and its text: "a.bc" gives 1, a, 2, b, c. A trailing dot adds
  // nothing, because `start` then equals the size.
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    query.push_back(static_cast<char>(dot - start));
    query += name.substr(start, dot - start);
    start = dot + 1;
  }
  query += std::string("\x00\x00\x01\x00\x01", 5);
  return query;
}

std::string fake_answer(const std::string& query) {
  if (query.size() < 12) return {};
  std::size_t at = 12;
  // For the name "a.b", `at` goes 12, 14, 16 and the question is the 9 bytes from offset 12. A
  // length that jumps past the end stops the loop and fails the size check below.
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    if (length > 63) return {};
    at += 1 + length;
  }
  if (at + 5 > query.size()) return {};
  const std::string question = query.substr(12, at + 5 - 12);
  std::string answer = query.substr(0, 2);
  answer += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10);
  answer += question;
  answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00\x01", 16);
  return answer;
}

FakeUpstream::FakeUpstream(const std::string& address, Answers answers)
    : m_answers(answers),
      m_udp(bound_socket(SOCK_DGRAM, address)),
      m_tcp(bound_socket(SOCK_STREAM, address)) {
  // The threads start in the body, after every member they use has been constructed.
  if (!ok()) return;
  m_udp_thread = std::thread([this] { serve_udp(); });
  m_tcp_thread = std::thread([this] { serve_tcp(); });
}

FakeUpstream::~FakeUpstream() {
  m_stop = true;
  if (m_udp_thread.joinable()) m_udp_thread.join();
  if (m_tcp_thread.joinable()) m_tcp_thread.join();
}

void FakeUpstream::release() {
  // The lock spans both sending and clearing, so an answer added by `serve_udp` meanwhile is
  // neither dropped nor sent twice.
  std::lock_guard lock(m_held_mutex);
  for (const Held& held : m_held) {
    ::sendto(m_udp.get(), held.answer.data(), held.answer.size(), 0,
             reinterpret_cast<const sockaddr*>(&held.to), held.to_length);
  }
  m_held.clear();
}

void FakeUpstream::serve_udp() {
  char buffer[65536];
  while (!m_stop.load()) {
    if (!wait_readable(m_udp.get(), 50ms)) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(m_udp.get(), buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    // A resolver ignores what is not a query: a response sent to it gets nothing back.
    if (n < 3 || (static_cast<unsigned char>(buffer[2]) & 0x80) != 0) continue;
    std::string answer = fake_answer(std::string(buffer, static_cast<std::size_t>(n)));
    if (m_answers == Answers::kHeld) {
      // Held before it is counted: a test that sees the count can release this answer too.
      std::lock_guard lock(m_held_mutex);
      if (!answer.empty()) m_held.push_back(Held{std::move(answer), from, from_len});
      ++m_udp_count;
      continue;
    }
    // Counted before sending, so a client that holds its answer also finds its query in the count.
    ++m_udp_count;
    if (answer.empty()) continue;
    ::sendto(m_udp.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             from_len);
  }
}

void FakeUpstream::serve_tcp() {
  std::vector<std::thread> connections;
  while (!m_stop.load()) {
    if (!wait_readable(m_tcp.get(), 50ms)) continue;
    base::UniqueFd connection(::accept4(m_tcp.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    // The thread owns the descriptor, so each return below closes the connection. `this` stays
    // valid because these threads are joined before `serve_tcp` returns.
    connections.emplace_back([this, fd = std::move(connection)] {
      for (;;) {
        unsigned char prefix[2];
        if (!read_exact(fd.get(), reinterpret_cast<char*>(prefix), 2, m_stop)) return;
        // The prefix is big-endian: bytes 1 and 2 announce 258 bytes.
        std::string query((prefix[0] << 8) | prefix[1], '\0');
        if (!read_exact(fd.get(), query.data(), query.size(), m_stop)) return;
        ++m_tcp_count;
        std::string answer = fake_answer(query);
        if (answer.empty()) return;
        std::string frame;
        frame.push_back(static_cast<char>(answer.size() >> 8));
        frame.push_back(static_cast<char>(answer.size() & 0xff));
        frame += answer;
        if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  }
  for (auto& thread : connections) thread.join();
}

}  // namespace zorv_tun::helper::testing
