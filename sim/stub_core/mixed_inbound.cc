/*
 * Accepts proxy clients on one listening socket and tunnels each to a loopback destination. The
 * accept thread starts a detached thread per client; serve_client peeks at the first byte to
 * choose SOCKS5 or HTTP CONNECT, and the chosen handler parses the request, connects and enters
 * relay. The RunState is shared by all these threads and receives the byte counts, so it has to
 * outlive them. serve_client closes the client socket, while each handler closes the remote one it
 * opened.
 */
#include "sim/stub_core/mixed_inbound.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/fs.h"

namespace zorv_stub_core {
namespace {

constexpr std::size_t kMaxHttpHead = 16 * 1024;

// Loops because recv may return fewer bytes than asked for. False means the peer closed or failed
// before size bytes came; a size of 0 succeeds without touching the socket.
bool read_exact(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) { return base::send_all(fd, bytes).has_value(); }

// Fills a socket address from an IP literal ("localhost" counts as 127.0.0.1); 0 when the
// host is not a literal.
socklen_t socket_address(const std::string& host, std::uint16_t port, sockaddr_storage& address) {
  // inet_pton parses literals only and resolves no names, so "localhost" has to be replaced first.
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// Connects to a loopback destination; -1 when it is not on loopback or cannot be reached.
int connect_loopback(const std::string& host, std::uint16_t port) {
  // Checked here as well as in the handlers, so no caller can make this function connect
  // elsewhere.
  if (!is_loopback_host(host)) return -1;
  sockaddr_storage address{};
  const socklen_t length = socket_address(host, port, address);
  if (length == 0) return -1;
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both sides have finished sending.
void relay(int client, int remote, RunState& state) {
  std::array<char, 16 * 1024> buffer{};
  bool client_open = true;
  bool remote_open = true;
  while (client_open || remote_open) {
    // poll ignores a negative descriptor, so a direction that has finished no longer wakes the
    // loop.
    std::array<pollfd, 2> fds{pollfd{client_open ? client : -1, POLLIN, 0},
                              pollfd{remote_open ? remote : -1, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Hang-ups and errors also lead to recv, which reports them and lets the direction be closed;
    // otherwise poll would keep returning at once.
    if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        // Counted before it is passed on, so a peer that has seen the bytes also sees them
        // in the totals.
        state.add_upload(static_cast<std::uint64_t>(n));
        if (!write_all(remote, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
          return;
      } else if (n == 0 || errno != EINTR) {
        // Passes the end of this direction on while the other keeps flowing, so a client that has
        // finished sending still gets its answer. An interrupted recv changes nothing and is tried
        // again after the next poll.
        client_open = false;
        shutdown(remote, SHUT_WR);
      }
    }
    if (remote_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(remote, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        state.add_download(static_cast<std::uint64_t>(n));
        if (!write_all(client, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
          return;
      } else if (n == 0 || errno != EINTR) {
        remote_open = false;
        shutdown(client, SHUT_WR);
      }
    }
  }
}

void serve_socks5(int client, RunState& state) {
  std::uint8_t head[2];
  if (!read_exact(client, head, 2)) return;
  // The method count is a single byte, so 255 entries hold the longest list a client can announce.
  std::array<std::uint8_t, 255> methods{};
  if (!read_exact(client, methods.data(), head[1])) return;
  bool no_auth = false;
  // The greeting 05 02 00 02 offers two methods, the first of them 00, and is accepted; an empty
  // list is answered with 05 ff.
  for (std::size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  if (!no_auth) {
    write_all(client, std::string_view("\x05\xff", 2));
    return;
  }
  if (!write_all(client, std::string_view("\x05\x00", 2))) return;

  std::uint8_t request[4];
  if (!read_exact(client, request, 4) || request[0] != 0x05) return;
  std::string host;
  if (request[3] == 0x01) {
    std::uint8_t ip[4];
    if (!read_exact(client, ip, 4)) return;
    char text[INET_ADDRSTRLEN];
    host = inet_ntop(AF_INET, ip, text, sizeof(text));
  } else if (request[3] == 0x04) {
    std::uint8_t ip[16];
    if (!read_exact(client, ip, 16)) return;
    char text[INET6_ADDRSTRLEN];
    host = inet_ntop(AF_INET6, ip, text, sizeof(text));
  } else if (request[3] == 0x03) {
    std::uint8_t length = 0;
    if (!read_exact(client, &length, 1)) return;
    host.resize(length);
    if (!read_exact(client, host.data(), length)) return;
  } else {
    // The length of an unknown address type is not known, so the rest of the request cannot be
    // read and the refusal goes out at once.
    write_all(client, std::string_view("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  std::uint8_t port_bytes[2];
  if (!read_exact(client, port_bytes, 2)) return;
  // The port arrives high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
  const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);

  auto reply = [client](std::uint8_t code) {
    const std::uint8_t answer[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    return write_all(client,
                     std::string_view(reinterpret_cast<const char*>(answer), sizeof(answer)));
  };
  // Tested only after the address and port have been read, so the whole request is consumed before
  // the refusal.
  if (request[1] != 0x01) {
    reply(0x07);  // only CONNECT
    return;
  }
  if (!is_loopback_host(host)) {
    reply(0x02);  // not allowed: this stand-in never leaves the machine
    return;
  }
  const int remote = connect_loopback(host, port);
  if (remote < 0) {
    reply(0x05);
    return;
  }
  // Success is reported only once the remote connection stands, and relaying starts only if that
  // reply was sent.
  if (reply(0x00)) relay(client, remote, state);
  close(remote);
}

// Splits "host:port" or "[v6]:port".
bool split_authority(std::string_view authority, std::string& host, std::uint16_t& port) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:443" splits
  // into "[::1]" and "443", and the brackets are then removed.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = authority.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string digits(authority.substr(colon + 1));
  // At most five digits keeps stoul far from overflow; a value such as 99999 gets through here and
  // is stopped by the range check. host and port are written only on success.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(digits);
  if (value == 0 || value > 65535) return false;
  host = std::string(h);
  port = static_cast<std::uint16_t>(value);
  return true;
}

void serve_http(int client, RunState& state) {
  std::string head;
  std::array<char, 4096> buffer{};
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by at most one 4096-byte read. An
    // overlong head is dropped without an answer.
    if (head.size() > kMaxHttpHead) return;
    const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // The last read may have taken bytes beyond the blank line. They are no longer in the socket, so
  // relay would never see them and they have to be forwarded separately.
  const std::string rest = head.substr(end + 4);
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) {
    write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string method = line.substr(0, first_space);
  const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
  if (method != "CONNECT") {
    write_all(client, "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string host;
  std::uint16_t port = 0;
  if (!split_authority(target, host, port)) {
    write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!is_loopback_host(host)) {
    write_all(client, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
    return;
  }
  const int remote = connect_loopback(host, port);
  if (remote < 0) {
    write_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    return;
  }
  state.add_upload(rest.size());
  // The early bytes go out before relay starts, which keeps the client's stream in order.
  if (write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
      (rest.empty() || write_all(remote, rest))) {
    relay(client, remote, state);
  }
  close(remote);
}

void serve_client(int client, RunState& state) {
  std::uint8_t first = 0;
  ssize_t n = 0;
  do {
    // MSG_PEEK leaves the byte queued, so the chosen handler reads its request from the start.
    // serve_socks5 relies on this test for the version byte and does not check it again.
    n = recv(client, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    if (first == 0x05) {
      serve_socks5(client, state);
    } else {
      serve_http(client, state);
    }
  }
  close(client);
}

}  // namespace

base::Result<void> start_mixed_inbound(const std::string& host, std::uint16_t port,
                                       RunState& state) {
  sockaddr_storage address{};
  const socklen_t length = socket_address(host, port, address);
  if (length == 0) {
    return base::fail(base::Error::invalid_input(fmt::format("bad listen address {}", host)));
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::from_errno(errno, "socket"));
  const int one = 1;
  // Lets a restarted stub bind the same port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return base::fail(
        base::Error::from_errno(err, fmt::format("listen tcp {}:{}: bind", host, port)));
  }
  // The socket is already listening, so clients may connect as soon as this function returns, even
  // before the thread first calls accept4. state is captured by reference and used by detached
  // threads, so the caller must never destroy it while the process runs.
  std::thread([fd, &state] {
    for (;;) {
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_client, client, std::ref(state)).detach();
    }
  }).detach();
  return {};
}

}  // namespace zorv_stub_core
