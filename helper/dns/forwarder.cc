#include "helper/dns/forwarder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/net/socket.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "helper/dns/diag.h"
#include "helper/dns/scutil.h"
#include "platform/bound_interface.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos::dns_forwarder {

namespace {

using namespace std::chrono_literals;
using base::net::Blocking;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIfconfig = "/sbin/ifconfig";
constexpr auto kAliasWait = 2s;
constexpr int kBindAttempts = 6;
constexpr auto kBindPause = 100ms;
constexpr auto kTcpUpstreamWait = 5s;
constexpr std::size_t kMaxFrame = 65535;
constexpr std::size_t kHeader = 12;
// No resolver sends a longer query over UDP; longer datagrams are dropped.
constexpr std::size_t kMaxUdpQuery = 4096;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
// Larger than any datagram, so that the whole answer is read.
constexpr std::size_t kAnswerBuffer = 65536;
// Datagrams taken from the forwarder's socket in one go before the other sockets are looked at.
constexpr int kReceiveBatch = 64;

std::int32_t index_value(std::optional<unsigned> utun) {
  return utun ? static_cast<std::int32_t>(*utun) : -1;
}

std::optional<unsigned> index_of(std::int32_t value) {
  if (value < 0) return std::nullopt;
  return static_cast<unsigned>(value);
}

std::string some_or_none(std::optional<unsigned> utun) {
  return utun ? fmt::format("Some({})", *utun) : std::string("None");
}

unsigned byte_at(std::string_view message, std::size_t at) {
  return static_cast<unsigned char>(message[at]);
}

// The end of the message's question when it has exactly one, whole, with its name written out
// (no compression pointer, which a question has nothing to point back to).
std::optional<std::size_t> question_end(std::string_view message) {
  if (message.size() < kHeader || byte_at(message, 4) != 0 || byte_at(message, 5) != 1) {
    return std::nullopt;
  }
  std::size_t at = kHeader;
  std::size_t name = 1;
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const std::size_t length = byte_at(message, at);
    if (length == 0) break;
    name += 1 + length;
    if (length > kMaxLabel || name > kMaxName) return std::nullopt;
    at += 1 + length;
  }
  at += 1 + 4;  // the root label, type and class
  if (at > message.size()) return std::nullopt;
  return at;
}

// The end of the question of a datagram the relay passes on: a query (response bit clear,
// standard opcode) of a sane length with one question that parses. Anything else is dropped
// without an answer: answering it, even with SERVFAIL, would let forged sources aim answers.
std::optional<std::size_t> query_question_end(std::string_view datagram) {
  if (datagram.size() < kHeader || datagram.size() > kMaxUdpQuery) return std::nullopt;
  const unsigned flags = byte_at(datagram, 2);
  if ((flags & 0x80) != 0 || ((flags >> 3) & 0x0f) != 0) return std::nullopt;
  return question_end(datagram);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `answer` answers `query`: the response bit, the query's identifier and its question
// (the name compared without regard to ASCII case, as resolvers may echo it in another case).
bool answers(std::string_view answer, std::string_view query, std::size_t query_end) {
  if (answer.size() < query_end || answer.substr(0, 2) != query.substr(0, 2) ||
      (byte_at(answer, 2) & 0x80) == 0 || question_end(answer) != query_end) {
    return false;
  }
  const std::size_t name_end = query_end - 4;
  for (std::size_t i = kHeader; i < name_end; ++i) {
    if (ascii_lower(answer[i]) != ascii_lower(query[i])) return false;
  }
  return answer.substr(name_end, 4) == query.substr(name_end, 4);
}

std::string framed(std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<char>(message.size() >> 8));
  frame.push_back(static_cast<char>(message.size() & 0xff));
  frame.append(message);
  return frame;
}

// One length-prefixed frame, its first byte due before `start` and the rest within
// `frame_limit` of it.
base::Result<std::string> read_frame_within(int fd, Clock::time_point start,
                                            milliseconds frame_limit) {
  TRY_VOID(base::net::wait_readable(fd, start));
  const auto deadline =
      frame_limit == milliseconds::max() ? Clock::time_point::max() : Clock::now() + frame_limit;
  std::array<char, 2> prefix{};
  TRY_VOID(base::net::receive_exact(fd, prefix, deadline));
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(prefix[0])) << 8) |
      static_cast<unsigned char>(prefix[1]);
  if (length == 0) return base::fail(base::Error::invalid_data("dns frame of length 0"));
  std::string frame(length, '\0');
  TRY_VOID(base::net::receive_exact(fd, frame, deadline));
  return frame;
}

base::Result<std::string> ask_tcp(std::string_view query, const sockaddr_in& upstream,
                                  std::optional<unsigned> utun) {
  if (query.size() > kMaxFrame) {
    return base::fail(base::Error::invalid_input("dns frame too large"));
  }
  base::UniqueFd fd = TRY(base::net::open_tcp(Blocking::kNonBlocking));
  if (utun) TRY_VOID(platform::net::bind_to_interface(fd.get(), *utun));
  TRY_VOID(base::net::connect_within(fd.get(), upstream, Clock::now() + kTcpUpstreamWait));
  TRY_VOID(base::net::send_all(fd.get(), framed(query), Clock::now() + kTcpUpstreamWait));
  return read_frame_within(fd.get(), Clock::now() + kTcpUpstreamWait, kTcpUpstreamWait);
}

// Adds the forwarder address as an alias of lo0 unless lo0 already has it.
TextResult<void> ensure_loopback_alias(const std::string& ip) {
  auto config = dns::run_capture(kIfconfig, {"lo0"}, kToolBudget);
  if (!config) return base::fail(std::string("读不到 lo0 的配置"));
  for (std::string_view line : base::text::lines_of(*config)) {
    const auto words = base::split_unicode_space(line);
    if (words.size() >= 2 && words[0] == "inet" && words[1] == ip) return {};
  }

  base::Command command;
  command.argv = {base::sandbox::system_path(kIfconfig).string(), "lo0", "alias", ip, "up"};
  command.in = base::Stdio::null();
  command.out = base::Stdio::null();
  command.err = base::Stdio::pipe();
  auto child = base::Child::spawn(command);
  if (!child) return base::fail(fmt::format("无法执行 ifconfig：{}", system_text(child.error())));
  auto output = child->communicate("", std::chrono::duration_cast<milliseconds>(kAliasWait));
  if (!output) {
    if (output.error().kind == base::ErrorKind::kTimedOut) {
      return base::fail(fmt::format("添加回环别名 {} 超时", ip));
    }
    return base::fail(fmt::format("等待 ifconfig 失败：{}", system_text(output.error())));
  }
  if (output->status.success()) {
    log_line(fmt::format("回环别名已添加 {}", ip));
    return {};
  }
  std::string why(base::trim_unicode_space(base::lossy_utf8(output->err)));
  if (why.empty()) why = output->status.describe();
  return base::fail(fmt::format("添加回环别名 {} 失败：{}", ip, why));
}

// State shared by the event loop and the TCP connection threads; it lives as long as any of
// them. The listening sockets are not part of it: a TCP connection still being served after a
// stop must not keep the forwarder's address from being bound again.
struct Shared {
  Shared(const sockaddr_in& to, const Limits& wait) : upstream(to), limits(wait) {}

  std::atomic<bool> running{true};
  std::atomic<std::int32_t> utun{-1};
  std::atomic<int> tcp_work{0};
  const sockaddr_in upstream;
  const Limits limits;
};

// Serves one TCP connection until the client goes quiet, stops within its frame limit, or an
// exchange fails; there is no SERVFAIL on TCP.
void serve_tcp(base::UniqueFd connection, std::optional<unsigned> utun,
               const std::shared_ptr<Shared>& shared) {
  const Limits& limits = shared->limits;
  while (shared->running.load()) {
    auto query =
        read_frame_within(connection.get(), Clock::now() + limits.tcp_idle, limits.tcp_frame);
    if (!query) return;
    base::Result<std::string> answer = base::fail(base::Error::other("no exchange"));
    if (utun) answer = ask_tcp(*query, shared->upstream, utun);
    if (!answer) answer = ask_tcp(*query, shared->upstream, std::nullopt);
    if (!answer || answer->size() > kMaxFrame) return;
    if (!base::net::send_all(connection.get(), framed(*answer), Clock::now() + limits.tcp_frame)) {
      return;
    }
  }
}

// One UDP query in progress: the client's query and address and the upstream socket of its
// own, so that every query leaves from a fresh random port and no late answer to an earlier
// query can be taken for its answer.
struct Slot {
  bool used = false;
  base::UniqueFd upstream;
  bool bound = false;  // the upstream socket leaves through the interface
  Clock::time_point deadline;
  std::string query;
  std::size_t question_end = 0;
  sockaddr_storage client{};
  socklen_t client_length = 0;
};

// The event loop: the UDP socket, the TCP listener, a wake-up descriptor for stop, and one
// upstream socket per slot in use. Only the loop's thread touches it, apart from `wake`.
class Relay {
 public:
  Relay(std::shared_ptr<Shared> shared, base::UniqueFd udp, base::UniqueFd tcp,
        base::UniqueFd epoll, base::UniqueFd wake)
      : m_shared(std::move(shared)),
        m_udp(std::move(udp)),
        m_tcp(std::move(tcp)),
        m_epoll(std::move(epoll)),
        m_wake(std::move(wake)),
        m_buffer(kAnswerBuffer) {
    m_free.reserve(kMaxWork);
    for (std::size_t i = kMaxWork; i > 0; --i) m_free.push_back(i - 1);
  }

  // The loop's epoll set and wake-up descriptor, with the two listening sockets in it.
  static base::Result<std::unique_ptr<Relay>> create(std::shared_ptr<Shared> shared,
                                                     base::UniqueFd udp, base::UniqueFd tcp);

  void run();
  // Makes `run` return soon after `running` has been cleared; any thread.
  void wake() const {
    const std::uint64_t one = 1;
    (void)::write(m_wake.get(), &one, sizeof one);
  }

 private:
  static constexpr std::uint64_t kWakeTag = 0;
  static constexpr std::uint64_t kUdpTag = 1;
  static constexpr std::uint64_t kTcpTag = 2;
  static constexpr std::uint64_t kFirstSlotTag = 3;

  void receive_queries();
  void accept_connections();
  void upstream_readable(std::size_t index);
  void expire(Clock::time_point now);
  int wait_ms(Clock::time_point now) const;
  // Sends the slot's query upstream over a new socket; through the interface when there is
  // one, and when that cannot be done without it. SERVFAIL when neither can.
  void begin(std::size_t index, std::optional<unsigned> utun);
  base::Result<void> send_upstream(std::size_t index, std::optional<unsigned> utun);
  // A failed or timed-out exchange: retried once without the interface, or answered SERVFAIL.
  void failed(std::size_t index);
  void answer(std::size_t index, std::string_view answer);

  std::shared_ptr<Shared> m_shared;
  base::UniqueFd m_udp;
  base::UniqueFd m_tcp;
  base::UniqueFd m_epoll;
  base::UniqueFd m_wake;
  std::array<Slot, kMaxWork> m_slots;
  std::vector<std::size_t> m_free;
  std::vector<char> m_buffer;
};

base::Result<std::unique_ptr<Relay>> Relay::create(std::shared_ptr<Shared> shared,
                                                   base::UniqueFd udp, base::UniqueFd tcp) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return base::fail(base::Error::from_errno(errno, "create the event loop"));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::fail(base::Error::from_errno(errno, "create the stop event"));
  for (const auto& [fd, tag] : {std::pair{wake.get(), kWakeTag}, std::pair{udp.get(), kUdpTag},
                                std::pair{tcp.get(), kTcpTag}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      return base::fail(base::Error::from_errno(errno, "watch a listening socket"));
    }
  }
  return std::make_unique<Relay>(std::move(shared), std::move(udp), std::move(tcp),
                                 std::move(epoll), std::move(wake));
}

void Relay::run() {
  std::array<epoll_event, kMaxWork + 3> events{};
  while (m_shared->running.load()) {
    const int ready = ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()),
                                   wait_ms(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      m_shared->running.store(false);
      break;
    }
    // Answers first, so that the slots they free are there for the queries that came with them.
    bool queries = false;
    bool connections = false;
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == kUdpTag) {
        queries = true;
      } else if (tag == kTcpTag) {
        connections = true;
      } else if (tag >= kFirstSlotTag) {
        upstream_readable(static_cast<std::size_t>(tag - kFirstSlotTag));
      }
    }
    if (queries && m_shared->running.load()) receive_queries();
    if (connections && m_shared->running.load()) accept_connections();
    expire(Clock::now());
  }
  // Queries still waiting for the upstream are answered now rather than left to time out.
  for (std::size_t i = 0; i < kMaxWork; ++i) {
    if (m_slots[i].used) answer(i, servfail(m_slots[i].query));
  }
  // A loop that died of a socket error stays in its slot until a start replaces it, and that
  // start binds the same address first: the listening sockets must not outlive the loop.
  m_udp.reset();
  m_tcp.reset();
}

int Relay::wait_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> first;
  for (const Slot& slot : m_slots) {
    if (slot.used && (!first || slot.deadline < *first)) first = slot.deadline;
  }
  if (!first) return -1;
  if (*first <= now) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(*first - now).count());
}

void Relay::receive_queries() {
  for (int n = 0; n < kReceiveBatch; ++n) {
    auto received = base::net::receive_datagram(m_udp.get(), m_buffer);
    if (!received) {
      m_shared->running.store(false);
      return;
    }
    if (!*received) return;
    const std::size_t length = (*received)->length;
    if (length > kMaxUdpQuery) continue;
    const std::string_view datagram(m_buffer.data(), length);
    const auto end = query_question_end(datagram);
    if (!end) continue;
    if (m_free.empty()) {
      (void)base::net::send_datagram_to(m_udp.get(), servfail(datagram), (*received)->from,
                                        (*received)->from_length);
      continue;
    }
    const std::size_t index = m_free.back();
    m_free.pop_back();
    Slot& slot = m_slots[index];
    slot.used = true;
    slot.query.assign(datagram);
    slot.question_end = *end;
    slot.client = (*received)->from;
    slot.client_length = (*received)->from_length;
    begin(index, index_of(m_shared->utun.load()));
  }
}

void Relay::begin(std::size_t index, std::optional<unsigned> utun) {
  if (utun && send_upstream(index, utun)) return;
  if (send_upstream(index, std::nullopt)) return;
  answer(index, servfail(m_slots[index].query));
}

base::Result<void> Relay::send_upstream(std::size_t index, std::optional<unsigned> utun) {
  Slot& slot = m_slots[index];
  slot.upstream.reset();
  base::UniqueFd fd = TRY(base::net::bind_udp(base::net::any_ipv4(0), Blocking::kNonBlocking));
  if (utun) TRY_VOID(platform::net::bind_to_interface(fd.get(), *utun));
  TRY_VOID(base::net::connect_datagram(fd.get(), m_shared->upstream));
  TRY_VOID(base::net::send_datagram(fd.get(), slot.query));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kFirstSlotTag + index;
  if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) {
    return base::fail(base::Error::from_errno(errno, "watch an upstream socket"));
  }
  slot.upstream = std::move(fd);
  slot.bound = utun.has_value();
  slot.deadline = Clock::now() + m_shared->limits.udp_upstream;
  return {};
}

void Relay::upstream_readable(std::size_t index) {
  Slot& slot = m_slots[index];
  // An event for a slot that was answered earlier in the same round.
  if (!slot.used || !slot.upstream.valid()) return;
  for (;;) {
    auto received = base::net::receive_datagram(slot.upstream.get(), m_buffer);
    if (!received) {
      failed(index);  // the upstream refused, or the network reported the send failed
      return;
    }
    if (!*received) return;
    const std::string_view datagram(m_buffer.data(),
                                    std::min((*received)->length, m_buffer.size()));
    if ((*received)->length <= m_buffer.size() &&
        answers(datagram, slot.query, slot.question_end)) {
      answer(index, datagram);
      return;
    }
    // Anything else is dropped, and the wait goes on until the deadline.
  }
}

void Relay::expire(Clock::time_point now) {
  for (std::size_t i = 0; i < kMaxWork; ++i) {
    if (m_slots[i].used && m_slots[i].deadline <= now) failed(i);
  }
}

void Relay::failed(std::size_t index) {
  Slot& slot = m_slots[index];
  if (slot.bound && m_shared->running.load() && send_upstream(index, std::nullopt)) return;
  answer(index, servfail(slot.query));
}

void Relay::answer(std::size_t index, std::string_view answer) {
  Slot& slot = m_slots[index];
  (void)base::net::send_datagram_to(m_udp.get(), answer, slot.client, slot.client_length);
  slot.upstream.reset();  // closing it takes it out of the epoll set
  slot.used = false;
  m_free.push_back(index);
}

void Relay::accept_connections() {
  for (;;) {
    // Taken non-blocking: every read and write on a connection waits with a deadline.
    auto accepted = base::net::accept_stream(m_tcp.get(), Blocking::kNonBlocking);
    if (!accepted) {
      m_shared->running.store(false);
      return;
    }
    if (!*accepted) return;
    base::UniqueFd connection = std::move(**accepted);
    if (m_shared->tcp_work.fetch_add(1) >= kMaxWork) {
      m_shared->tcp_work.fetch_sub(1);
      continue;  // closed as `connection` goes
    }
    try {
      std::thread(
          [shared = m_shared](base::UniqueFd fd) {
            serve_tcp(std::move(fd), index_of(shared->utun.load()), shared);
            shared->tcp_work.fetch_sub(1);
          },
          std::move(connection))
          .detach();
    } catch (const std::system_error&) {
      m_shared->tcp_work.fetch_sub(1);
    }
  }
}

class Core {
 public:
  Core(std::shared_ptr<Shared> shared, std::unique_ptr<Relay> relay, std::thread loop)
      : m_shared(std::move(shared)), m_relay(std::move(relay)), m_loop(std::move(loop)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { shutdown(); }

  // The loop answers the UDP queries in progress with SERVFAIL and ends; the listening
  // sockets close with it. TCP connections finish on their own.
  void shutdown() {
    if (!m_relay) return;
    m_shared->running.store(false);
    m_relay->wake();
    if (m_loop.joinable()) m_loop.join();
    m_relay.reset();
  }
  bool running() const { return m_shared->running.load(); }
  void set_utun(std::optional<unsigned> utun) { m_shared->utun.store(index_value(utun)); }

 private:
  std::shared_ptr<Shared> m_shared;
  std::unique_ptr<Relay> m_relay;
  std::thread m_loop;
};

std::mutex& active_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<Core>& active() {
  static std::unique_ptr<Core> core;
  return core;
}

struct Sockets {
  base::UniqueFd udp;
  base::UniqueFd tcp;
};

TextResult<Sockets> bind_sockets(const sockaddr_in& address) {
  auto udp = base::net::bind_udp(address, Blocking::kNonBlocking);
  if (!udp) return base::fail(udp.error().message);
  auto tcp = base::net::listen_tcp(address, Blocking::kNonBlocking);
  if (!tcp) return base::fail(tcp.error().message);
  return Sockets{std::move(*udp), std::move(*tcp)};
}

}  // namespace

std::string listen_ip() { return std::string(zorv_tun::identity::dns_forwarder_ip()); }

std::string listen_addr() { return fmt::format("{}:53", listen_ip()); }

TextResult<void> start(std::optional<unsigned> utun, const Limits& limits) {
  std::lock_guard lock(active_mutex());
  if (active() && active()->running()) {
    active()->set_utun(utun);
    return {};
  }
  const std::string ip = listen_ip();
  const std::string address = listen_addr();
  const auto listen = base::net::parse_ipv4(address);
  if (!listen) return base::fail(fmt::format("bind udp {}: invalid socket address", address));
  const std::uint32_t host = ntohl(listen->sin_addr.s_addr);
  if ((host >> 24) == 127 && host != 0x7f000001u) TRY_VOID(ensure_loopback_alias(ip));

  TextResult<Sockets> sockets = base::fail(std::string());
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kBindPause);
    sockets = bind_sockets(*listen);
    if (sockets) break;
  }
  if (!sockets) return base::fail(sockets.error());

  auto shared = std::make_shared<Shared>(base::net::parse_ipv4(kUpstream).value(), limits);
  shared->utun.store(index_value(utun));
  auto relay = Relay::create(shared, std::move(sockets->udp), std::move(sockets->tcp));
  if (!relay) return base::fail(fmt::format("无法启动转发线程：{}", relay.error().message));
  std::thread loop;
  try {
    loop = std::thread([relay = relay->get()] { relay->run(); });
  } catch (const std::system_error& error) {
    return base::fail(fmt::format("无法启动转发线程：{}", error.what()));
  }
  log_line(
      fmt::format("DNS 转发器已监听 {} → {} (utun={})", address, kUpstream, some_or_none(utun)));
  active() = std::make_unique<Core>(shared, std::move(*relay), std::move(loop));
  return {};
}

void stop() {
  std::unique_ptr<Core> core;
  {
    std::lock_guard lock(active_mutex());
    core = std::move(active());
  }
  if (!core) return;
  core->shutdown();
  log_line("DNS 转发器已停止");
}

bool is_running() {
  std::lock_guard lock(active_mutex());
  return active() && active()->running();
}

void set_utun(std::optional<unsigned> utun) {
  std::lock_guard lock(active_mutex());
  if (active()) active()->set_utun(utun);
}

std::optional<unsigned> tun_index(const base::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  const base::json* tun = nullptr;
  for (const auto& inbound : *inbounds) {
    if (inbound.is_object() && inbound.value("type", base::json()) == "tun") {
      tun = &inbound;
      break;
    }
  }
  if (tun == nullptr) return std::nullopt;
  auto address = tun->find("address");
  if (address == tun->end()) return std::nullopt;
  const base::json* value = &*address;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    value = &value->front();
  }
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  const std::string ip = text.substr(0, text.find('/'));

  auto listing = dns::run_capture(kIfconfig, {"-a"}, kToolBudget);
  if (!listing) return std::nullopt;
  std::optional<std::string> current;
  for (std::string_view line : base::text::lines_of(*listing)) {
    if (line.empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') {
      current.reset();
      if (line.starts_with("utun")) current = std::string(line.substr(0, line.find(':')));
      continue;
    }
    const auto words = base::split_unicode_space(line);
    if (current && words.size() >= 2 && words[0] == "inet" && words[1] == ip) {
      return platform::net::interface_index(*current);
    }
  }
  return std::nullopt;
}

std::string servfail(std::string_view query) {
  if (query.size() < 12) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(query[i]); };
  const unsigned questions = (byte(4) << 8) | byte(5);
  std::string answer;
  if (questions == 0) {
    answer = std::string(query.substr(0, 12));
  } else {
    std::size_t at = 12;
    bool whole = true;
    for (unsigned q = 0; q < questions && whole; ++q) {
      for (;;) {
        if (at >= query.size()) {
          whole = false;
          break;
        }
        const unsigned length = byte(at);
        if (length == 0) {
          at += 1 + 4;
          if (at > query.size()) whole = false;
          break;
        }
        // Compression pointers and reserved label types are not followed.
        if (length > 63) {
          whole = false;
          break;
        }
        at += 1 + length;
        if (at > query.size()) {
          whole = false;
          break;
        }
      }
    }
    if (whole) {
      answer = std::string(query.substr(0, at));
    } else {
      answer = std::string(query.substr(0, 12));
      answer[4] = 0;
      answer[5] = 0;
    }
  }
  answer[2] = static_cast<char>(static_cast<unsigned char>(answer[2]) | 0x80);
  answer[3] = static_cast<char>((static_cast<unsigned char>(answer[3]) & 0xf0) | 0x02);
  for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;
  return answer;
}

base::Result<std::string> exchange_tcp(std::string_view query, std::string_view upstream,
                                       std::optional<unsigned> utun) {
  const sockaddr_in to = TRY(base::net::parse_ipv4(upstream));
  return ask_tcp(query, to, utun);
}

std::optional<std::string> read_frame(int fd) {
  auto frame = read_frame_within(fd, Clock::time_point::max(), milliseconds::max());
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace zorv_tun::helper::macos::dns_forwarder
