// Test fixtures for the helper's DNS code: a private network namespace for tests that bind the
// forwarder's address, and a fake upstream resolver that answers on the public resolvers'
// addresses inside that namespace. Tests only.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace zorv_tun::helper::testing {

// Moves the calling thread, and every thread and child it starts afterwards, into a new
// network namespace with only a loopback device, brings it up and gives it the public
// resolvers' addresses, so that "223.5.5.5" and "119.29.29.29" are loopback addresses there.
// Nothing sent in it can leave the machine, and the machine's own resolver never sees it.
// Returns an error text, or the empty text on success. Call it before starting threads.
std::string enter_private_network();

// A DNS server on `address`:53 (UDP and TCP) that answers every query with one A record
// (the question echoed, 10.0.0.1 as the answer) and counts what it saw; like a resolver, it
// ignores UDP datagrams with the response bit set. With `Answers::kHeld` it keeps its UDP
// answers until the test calls `release()`, so that queries stay in flight for exactly as long
// as the test needs them to; TCP queries are always answered at once.
class FakeUpstream {
 public:
  enum class Answers { kAtOnce, kHeld };

  explicit FakeUpstream(const std::string& address, Answers answers = Answers::kAtOnce);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  bool ok() const { return m_udp.valid() && m_tcp.valid(); }
  int udp_queries() const { return m_udp_count.load(); }
  int tcp_queries() const { return m_tcp_count.load(); }
  // Sends the UDP answers held so far; with `Answers::kHeld`, later ones are held again.
  void release();

 private:
  struct Held {
    std::string answer;
    sockaddr_storage to;
    socklen_t to_length;
  };

  void serve_udp();
  void serve_tcp();

  Answers m_answers;
  std::mutex m_held_mutex;
  std::vector<Held> m_held;  // guarded by m_held_mutex
  base::UniqueFd m_udp;
  base::UniqueFd m_tcp;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_udp_count{0};
  std::atomic<int> m_tcp_count{0};
  std::thread m_udp_thread;
  std::thread m_tcp_thread;
};

// The answer the fake upstream gives to `query`: the query with the response bit, one
// answer record for the first question, or empty when the query has no whole question.
std::string fake_answer(const std::string& query);

// A query for `name` type A with the identifier `id`.
std::string make_query(std::uint16_t id, const std::string& name);

}  // namespace zorv_tun::helper::testing
