#include "helper/dns/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/utf8.h"
#include "helper/dns/diag.h"
#include "helper/dns/scutil.h"
#include "platform/bound_interface.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos::dns_forwarder {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view kIfconfig = "/sbin/ifconfig";
constexpr auto kReceivePause = 250ms;
constexpr auto kAcceptPause = 100ms;
constexpr auto kUdpUpstreamWait = 3s;
constexpr auto kTcpWait = 5s;
constexpr auto kAliasWait = 2s;
constexpr int kBindAttempts = 6;
constexpr auto kBindPause = 100ms;
constexpr std::size_t kMaxFrame = 65535;
constexpr std::size_t kAnswerBuffer = 65536;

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

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// "a.b.c.d:port" as a socket address.
std::optional<sockaddr_in> parse_v4(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(number));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

void set_timeouts(int fd, milliseconds read, milliseconds write) {
  timeval r{static_cast<time_t>(read.count() / 1000),
            static_cast<suseconds_t>((read.count() % 1000) * 1000)};
  timeval w{static_cast<time_t>(write.count() / 1000),
            static_cast<suseconds_t>((write.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool read_exact(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string framed(std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<char>(message.size() >> 8));
  frame.push_back(static_cast<char>(message.size() & 0xff));
  frame.append(message);
  return frame;
}

// Adds the forwarder address as an alias of lo0 unless lo0 already has it.
TextResult<void> ensure_loopback_alias(const std::string& ip) {
  auto config = dns::run_capture(kIfconfig, {"lo0"}, kToolBudget);
  if (!config) return base::fail(std::string("读不到 lo0 的配置"));
  std::size_t start = 0;
  while (start <= config->size()) {
    std::size_t end = config->find('\n', start);
    if (end == std::string::npos) end = config->size();
    const auto words =
        base::split_unicode_space(std::string_view(*config).substr(start, end - start));
    if (words.size() >= 2 && words[0] == "inet" && words[1] == ip) return {};
    start = end + 1;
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

// One exchange with the upstream over a socket of its own, so that every query leaves from a
// fresh random port and no late answer to an earlier query can be taken for its answer. The
// answer is read into `buffer` (kAnswerBuffer bytes), which the caller keeps from one query to
// the next.
std::optional<std::string_view> ask_udp(std::string_view query, const sockaddr_in& upstream,
                                        std::optional<unsigned> utun, char* buffer) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  const timeval wait{static_cast<time_t>(kUdpUpstreamWait.count()), 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return std::nullopt;
  }
  if (utun && !platform::net::bind_to_interface(fd.get(), *utun)) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
    return std::nullopt;
  }
  if (::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
  ssize_t n;
  do {
    n = ::recv(fd.get(), buffer, kAnswerBuffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string_view(buffer, static_cast<std::size_t>(n));
}

struct Sockets {
  base::UniqueFd udp;
  base::UniqueFd tcp;
};

TextResult<Sockets> bind_sockets(const sockaddr_in& addr, const std::string& text) {
  auto bound = [&](int type) -> base::Result<base::UniqueFd, int> {
    base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::fail(errno);
    if (type == SOCK_STREAM) {
      int one = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return base::fail(errno);
    }
    if (type == SOCK_STREAM && ::listen(fd.get(), 128) != 0) return base::fail(errno);
    return fd;
  };
  auto udp = bound(SOCK_DGRAM);
  if (!udp) return base::fail(fmt::format("bind udp {}: {}", text, errno_text(udp.error())));
  timeval pause{0, static_cast<suseconds_t>(milliseconds(kReceivePause).count() * 1000)};
  if (::setsockopt(udp->get(), SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause) != 0) {
    return base::fail(fmt::format("set timeout {}: {}", text, errno_text(errno)));
  }
  auto tcp = bound(SOCK_STREAM);
  if (!tcp) return base::fail(fmt::format("bind tcp {}: {}", text, errno_text(tcp.error())));
  if (!set_blocking(tcp->get(), false)) {
    return base::fail(fmt::format("set nonblocking {}: {}", text, errno_text(errno)));
  }
  return Sockets{std::move(*udp), std::move(*tcp)};
}

void send_to(int fd, std::string_view data, const sockaddr_storage& to, socklen_t to_len) {
  ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           to_len);
}

// State shared by the loops and the workers of one relay; it lives as long as any of them.
// The UDP socket is not part of it: a TCP connection still being served after a stop must
// not keep the forwarder's address from being bound again.
struct Shared {
  explicit Shared(const sockaddr_in& to) : upstream(to) {}

  std::atomic<bool> running{true};
  std::atomic<std::int32_t> utun{-1};
  std::atomic<int> udp_work{0};
  std::atomic<int> tcp_work{0};
  const sockaddr_in upstream;

  // The UDP threads. Each one that is not relaying a query waits for one on the shared
  // socket and relays what it receives itself, so that a query is not handed from thread to
  // thread. A thread that takes a query while no other waits starts another, up to one more
  // than the queries that may be in progress: with 64 in progress one still waits, and
  // answers the next at once. Threads beyond the one left waiting end after a receive
  // time-out without a query.
  std::atomic<int> udp_waiting{0};
  std::atomic<int> udp_relaying{0};
  std::mutex udp_mutex;
  std::condition_variable udp_ended;
  int udp_threads = 0;  // guarded by udp_mutex
};

using UdpSocket = std::shared_ptr<const base::UniqueFd>;

// Thread bodies: the std::thread that runs one holds the copies its arguments refer to until it
// returns, which is what keeps `shared` alive.
void udp_thread(const std::shared_ptr<Shared>& shared, UdpSocket socket);

// Starts another UDP thread unless the most there may be already run.
TextResult<void> add_udp_thread(const std::shared_ptr<Shared>& shared, const UdpSocket& socket) {
  std::lock_guard lock(shared->udp_mutex);
  if (shared->udp_threads > kMaxWork) return {};
  try {
    std::thread(udp_thread, shared, socket).detach();
  } catch (const std::system_error& error) {
    return base::fail(std::string(error.what()));
  }
  ++shared->udp_threads;
  return {};
}

// Takes the calling thread out of the waiting ones, unless it is the last.
bool leave_unless_last(std::atomic<int>& waiting) {
  int now = waiting.load();
  while (now > 1) {
    if (waiting.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

void relay_udp(int fd, std::string_view query, const sockaddr_storage& from, socklen_t from_len,
               char* answer_buffer, const Shared& shared) {
  std::optional<std::string_view> answer;
  const auto utun = index_of(shared.utun.load());
  if (utun) answer = ask_udp(query, shared.upstream, utun, answer_buffer);
  if (!answer && shared.running.load()) {
    answer = ask_udp(query, shared.upstream, std::nullopt, answer_buffer);
  }
  if (answer) {
    send_to(fd, *answer, from, from_len);
  } else {
    send_to(fd, servfail(query), from, from_len);
  }
}

void udp_thread(const std::shared_ptr<Shared>& shared, UdpSocket socket) {
  const auto buffer = std::make_unique<char[]>(kMaxFrame);
  const auto answer_buffer = std::make_unique<char[]>(kAnswerBuffer);
  const int fd = socket->get();
  // A thread started while queries already wait starts two more before it takes one, so
  // that a burst of queries meets a number of threads that doubles instead of growing one
  // thread start at a time.
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
    for (int i = 0; i < 2; ++i) (void)add_udp_thread(shared, socket);
  }
  while (shared->running.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    shared->udp_waiting.fetch_add(1);
    const ssize_t n =
        ::recvfrom(fd, buffer.get(), kMaxFrame, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
        if (leave_unless_last(shared->udp_waiting)) break;
      }
      shared->udp_waiting.fetch_sub(1);
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
        continue;
      }
      shared->running.store(false);
      break;
    }
    const int others_waiting = shared->udp_waiting.fetch_sub(1) - 1;
    // Shorter than a header, or as long as the buffer and so possibly cut off.
    if (n < 12 || static_cast<std::size_t>(n) == kMaxFrame) continue;
    const std::string_view query(buffer.get(), static_cast<std::size_t>(n));
    if (shared->udp_work.fetch_add(1) >= kMaxWork) {
      shared->udp_work.fetch_sub(1);
      send_to(fd, servfail(query), from, from_len);
      continue;
    }
    shared->udp_relaying.fetch_add(1);
    if (shared->running.load()) {
      // No thread left to start is like none left to wait: later queries wait in the
      // socket until this one is answered.
      if (others_waiting <= 0) (void)add_udp_thread(shared, socket);
      relay_udp(fd, query, from, from_len, answer_buffer.get(), *shared);
    }
    shared->udp_relaying.fetch_sub(1);
    shared->udp_work.fetch_sub(1);
  }
  // The address is given up before a stop waiting for this thread is told it is gone.
  socket.reset();
  std::lock_guard lock(shared->udp_mutex);
  --shared->udp_threads;
  shared->udp_ended.notify_all();
}

void relay_tcp(base::UniqueFd connection, std::optional<unsigned> utun,
               const std::shared_ptr<Shared>& shared) {
  set_timeouts(connection.get(), kTcpWait, kTcpWait);
  while (shared->running.load()) {
    const auto query = read_frame(connection.get());
    if (!query) return;
    std::optional<std::string> answer;
    if (utun) answer = exchange_tcp(*query, kUpstream, utun);
    if (!answer) answer = exchange_tcp(*query, kUpstream, std::nullopt);
    if (!answer || answer->size() > kMaxFrame) return;
    if (!base::send_all(connection.get(), framed(*answer))) return;
  }
}

// Serves one accepted connection on a thread of its own.
void serve_tcp(base::UniqueFd connection, const std::shared_ptr<Shared>& shared) {
  if (shared->tcp_work.fetch_add(1) >= kMaxWork) {
    shared->tcp_work.fetch_sub(1);
    return;  // closed as `connection` goes
  }
  if (!set_blocking(connection.get(), true)) {
    shared->tcp_work.fetch_sub(1);
    return;
  }
  try {
    std::thread(
        [shared](base::UniqueFd fd) {
          relay_tcp(std::move(fd), index_of(shared->utun.load()), shared);
          shared->tcp_work.fetch_sub(1);
        },
        std::move(connection))
        .detach();
  } catch (const std::system_error&) {
    shared->tcp_work.fetch_sub(1);
  }
}

void tcp_loop(base::UniqueFd listener, const std::shared_ptr<Shared>& shared) {
  while (shared->running.load()) {
    // Waiting for a connection rather than sleeping between tries accepts it at once; the
    // wait's limit is what lets the loop see a stop.
    pollfd ready{listener.get(), POLLIN, 0};
    const int rc = ::poll(&ready, 1, static_cast<int>(kAcceptPause.count()));
    if (rc < 0 && errno != EINTR) {
      shared->running.store(false);
      return;
    }
    if (rc <= 0) continue;
    // BSD's accept hands back the listener's O_NONBLOCK; taking the same flags here keeps the
    // one code path that then makes each connection blocking explicitly.
    base::UniqueFd connection(
        ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      // Would-block: another wait. The peer may also have given up between its connect and
      // our accept; the listener itself is fine.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      shared->running.store(false);
      return;
    }
    serve_tcp(std::move(connection), shared);
  }
}

class Core {
 public:
  Core(std::shared_ptr<Shared> shared, std::thread tcp)
      : m_shared(std::move(shared)), m_tcp(std::move(tcp)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { shutdown(); }

  // The loops notice the flag within one receive time-out or one accept wait. UDP threads
  // that are relaying a query finish it on their own; the waiting ones are waited for, so
  // that the forwarder's address is free again once they are gone.
  void shutdown() {
    m_shared->running.store(false);
    if (m_tcp.joinable()) m_tcp.join();
    std::unique_lock lock(m_shared->udp_mutex);
    m_shared->udp_ended.wait(
        lock, [&] { return m_shared->udp_threads <= m_shared->udp_relaying.load(); });
  }
  bool running() const { return m_shared->running.load(); }
  void set_utun(std::optional<unsigned> utun) { m_shared->utun.store(index_value(utun)); }

 private:
  std::shared_ptr<Shared> m_shared;
  std::thread m_tcp;
};

std::mutex& active_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<Core>& active() {
  static std::unique_ptr<Core> core;
  return core;
}

// Connects `fd` to `addr` within the TCP wait.
bool connect_within(int fd, const sockaddr_in& addr) {
  if (!set_blocking(fd, false)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(milliseconds(kTcpWait).count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  return set_blocking(fd, true);
}

}  // namespace

std::string listen_ip() { return std::string(zorv_tun::identity::dns_forwarder_ip()); }

std::string listen_addr() { return fmt::format("{}:53", listen_ip()); }

TextResult<void> start(std::optional<unsigned> utun) {
  std::lock_guard lock(active_mutex());
  if (active() && active()->running()) {
    active()->set_utun(utun);
    return {};
  }
  const std::string ip = listen_ip();
  const std::string address = listen_addr();
  const auto listen = parse_v4(address);
  if (!listen) return base::fail(fmt::format("bind udp {}: invalid socket address", address));
  const std::uint32_t host = ntohl(listen->sin_addr.s_addr);
  if ((host >> 24) == 127 && host != 0x7f000001u) TRY_VOID(ensure_loopback_alias(ip));

  TextResult<Sockets> sockets = base::fail(std::string());
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kBindPause);
    sockets = bind_sockets(*listen, address);
    if (sockets) break;
  }
  if (!sockets) return base::fail(sockets.error());

  const auto upstream = parse_v4(kUpstream);
  auto shared = std::make_shared<Shared>(*upstream);
  auto udp = std::make_shared<const base::UniqueFd>(std::move(sockets->udp));
  shared->utun.store(index_value(utun));
  std::thread tcp_thread;
  try {
    tcp_thread = std::thread(tcp_loop, std::move(sockets->tcp), shared);
  } catch (const std::system_error& error) {
    return base::fail(fmt::format("无法启动转发线程：{}", error.what()));
  }
  if (auto added = add_udp_thread(shared, udp); !added) {
    shared->running.store(false);
    tcp_thread.join();
    return base::fail(fmt::format("无法启动转发线程：{}", added.error()));
  }
  log_line(
      fmt::format("DNS 转发器已监听 {} → {} (utun={})", address, kUpstream, some_or_none(utun)));
  active() = std::make_unique<Core>(shared, std::move(tcp_thread));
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
  std::size_t start = 0;
  while (start < listing->size()) {
    std::size_t end = listing->find('\n', start);
    if (end == std::string::npos) end = listing->size();
    const std::string_view line = std::string_view(*listing).substr(start, end - start);
    start = end + 1;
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

std::optional<std::string> exchange_udp(std::string_view query, std::string_view upstream,
                                        std::optional<unsigned> utun) {
  const auto to = parse_v4(upstream);
  if (!to) return std::nullopt;
  const auto buffer = std::make_unique<char[]>(kAnswerBuffer);
  const auto answer = ask_udp(query, *to, utun, buffer.get());
  if (!answer) return std::nullopt;
  return std::string(*answer);
}

std::optional<std::string> exchange_tcp(std::string_view query, std::string_view upstream,
                                        std::optional<unsigned> utun) {
  const auto to = parse_v4(upstream);
  if (!to) return std::nullopt;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  if (utun && !platform::net::bind_to_interface(fd.get(), *utun)) return std::nullopt;
  if (!connect_within(fd.get(), *to)) return std::nullopt;
  set_timeouts(fd.get(), std::chrono::duration_cast<milliseconds>(kTcpWait),
               std::chrono::duration_cast<milliseconds>(kTcpWait));
  if (query.size() > kMaxFrame) return std::nullopt;  // dns frame too large
  if (!base::send_all(fd.get(), framed(query))) return std::nullopt;
  return read_frame(fd.get());
}

std::optional<std::string> read_frame(int fd) {
  unsigned char prefix[2];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), 2)) return std::nullopt;
  const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  if (length == 0) return std::nullopt;
  std::string frame(length, '\0');
  if (!read_exact(fd, frame.data(), length)) return std::nullopt;
  return frame;
}

}  // namespace zorv_tun::helper::macos::dns_forwarder
