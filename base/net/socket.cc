/*
 * Wraps Linux socket calls so that each failure comes back as an Error built from errno and a text
 * naming the operation. Nothing is shared between calls: descriptors opened here travel in a
 * UniqueFd, and the rest work on a raw descriptor the caller keeps open. receive_some,
 * receive_exact and send_all try the system call first with MSG_DONTWAIT and poll through wait_for
 * only when it would block, so the socket's own mode does not matter to them. connect_within
 * switches the mode for its own duration instead. Deadlines are absolute times, so retries never
 * extend them.
 */
#include "base/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace base::net {

namespace {

using Clock = std::chrono::steady_clock;

const sockaddr* as_sockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

const sockaddr* as_sockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The length is bounded by the array, since sun_path need not hold a terminator when it is full.
std::string path_of(const sockaddr_un& address) {
  return std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path));
}

Result<UniqueFd> open_socket(int type, Blocking blocking, std::string_view what) {
  // Both flags go in with the socket call itself; setting them later would leave a moment in which
  // another thread's fork and exec could inherit the descriptor.
  const int flags = SOCK_CLOEXEC | (blocking == Blocking::kNonBlocking ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(AF_INET, type | flags, 0));
  if (!fd.valid()) return fail(Error::from_errno(errno, what));
  return fd;
}

// Waits for `events` on `fd` until `deadline`; `what` names the wait in a time-out.
Result<void> wait_for(int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms poll: rounding down would give 0 and report a
    // time-out before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(Error::timed_out(std::string(what) + ": timed out"));
    pollfd ready{fd, events, 0};
    // poll takes an int of milliseconds, about 24 days at most; a longer wait simply goes round
    // the loop again.
    const int rc = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // Any readiness counts, including POLLERR and POLLHUP, which poll reports unasked; the
    // caller's next socket call finds out which it was.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(Error::from_errno(errno, "poll"));
  }
}

}  // namespace

Result<sockaddr_in> parse_ipv4(std::string_view text) {
  const auto invalid = [&] {
    return fail(Error::invalid_input("invalid socket address " + std::string(text)));
  };
  // The last colon splits, so "[::1]:53" gives the host "[::1]", which inet_pton then refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string host(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars reports 65536 as out of range but stops quietly at the "x" of "5x", hence the check
  // that it reached the end. Port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return invalid();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(number);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return invalid();
  return address;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // INADDR_LOOPBACK is a number in host byte order, while the structure holds network order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_in any_ipv4(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return address;
}

std::string to_string(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

Result<UniqueFd> open_udp(Blocking blocking) {
  return open_socket(SOCK_DGRAM, blocking, "open udp socket");
}

Result<UniqueFd> open_tcp(Blocking blocking) {
  return open_socket(SOCK_STREAM, blocking, "open tcp socket");
}

Result<UniqueFd> bind_udp(const sockaddr_in& address, Blocking blocking) {
  UniqueFd fd = TRY(open_udp(blocking));
  if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return fail(Error::from_errno(errno, "bind udp " + to_string(address)));
  }
  return fd;
}

Result<UniqueFd> listen_tcp(const sockaddr_in& address, Blocking blocking, int backlog) {
  UniqueFd fd = TRY(open_tcp(blocking));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(Error::from_errno(errno, "reuse address " + to_string(address)));
  }
  if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return fail(Error::from_errno(errno, "bind tcp " + to_string(address)));
  }
  if (::listen(fd.get(), backlog) != 0) {
    return fail(Error::from_errno(errno, "listen tcp " + to_string(address)));
  }
  return fd;
}

Result<std::uint16_t> local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The answer is read as a sockaddr_in, so `fd` must be an IPv4 socket. One not yet bound yields
  // port 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(Error::from_errno(errno, "read the socket's address"));
  }
  return ntohs(address.sin_port);
}

Result<std::optional<UniqueFd>> accept_stream(int listener, Blocking blocking) {
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the mode is
  // asked for here.
  const int flags = SOCK_CLOEXEC | (blocking == Blocking::kNonBlocking ? SOCK_NONBLOCK : 0);
  for (;;) {
    UniqueFd fd(::accept4(listener, nullptr, nullptr, flags));
    if (fd.valid()) return std::optional<UniqueFd>(std::move(fd));
    // An empty optional is a success, which keeps "nobody is waiting" apart from a failed accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(Error::from_errno(errno, "accept a tcp connection"));
  }
}

Result<std::uint16_t> free_loopback_port() {
  const UniqueFd fd = TRY(open_tcp(Blocking::kBlocking));
  const sockaddr_in address = loopback(0);
  if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return fail(Error::from_errno(errno, "bind tcp " + to_string(address)));
  }
  // The port is read while `fd` still holds it; the descriptor goes only when the function
  // returns.
  return local_port(fd.get());
}

Result<void> set_blocking(int fd, Blocking blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(Error::from_errno(errno, "read the socket's flags"));
  // Only the O_NONBLOCK bit changes and the other status flags are written back as read. When the
  // mode is already right, the second call is skipped.
  const int wanted = blocking == Blocking::kBlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
    return fail(Error::from_errno(errno, "set the socket's blocking mode"));
  }
  return {};
}

Result<void> connect_datagram(int fd, const sockaddr_in& address) {
  if (::connect(fd, as_sockaddr(address), sizeof address) != 0) {
    return fail(Error::from_errno(errno, "connect " + to_string(address)));
  }
  return {};
}

Result<void> connect_within(int fd, const sockaddr_in& address, Deadline deadline) {
  // The original flags are kept to decide at the end whether blocking mode has to be restored.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(Error::from_errno(errno, "read the socket's flags"));
  TRY_VOID(set_blocking(fd, Blocking::kNonBlocking));
  const std::string what = "connect " + to_string(address);
  Result<void> connected;
  if (::connect(fd, as_sockaddr(address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      connected = fail(Error::from_errno(errno, what));
    } else {
      // Writability says that the attempt has ended, not that it succeeded; the outcome is then
      // fetched from SO_ERROR.
      connected = wait_for(fd, POLLOUT, deadline, what);
      int error = 0;
      socklen_t length = sizeof error;
      // Asked only after a successful wait, so that a time-out is not overwritten by the state of
      // an attempt still under way.
      if (connected && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      if (connected && error != 0) connected = fail(Error::from_errno(error, what));
    }
  }
  // Runs after success and failure alike. If restoring the mode fails, that error is returned in
  // place of the connect's own result.
  if ((flags & O_NONBLOCK) == 0) TRY_VOID(set_blocking(fd, Blocking::kBlocking));
  return connected;
}

Result<void> send_datagram(int fd, std::string_view bytes) {
  for (;;) {
    // A datagram goes out whole or not at all, so the count needs no check. There is no wait for
    // buffer space: on a non-blocking socket EAGAIN is returned as an error.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return fail(Error::from_errno(errno, "send"));
  }
}

Result<void> send_datagram_to(int fd, std::string_view bytes, const sockaddr_storage& to,
                              socklen_t to_length) {
  for (;;) {
    if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), to_length) >= 0) {
      return {};
    }
    if (errno != EINTR) return fail(Error::from_errno(errno, "send"));
  }
}

Result<std::optional<Received>> receive_datagram(int fd, std::span<char> buffer) {
  Received received;
  for (;;) {
    // recvfrom overwrites the length with the size it stored, so the full capacity is set again
    // before each try.
    received.from_length = sizeof received.from;
    const ssize_t n =
        ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&received.from), &received.from_length);
    // MSG_TRUNC makes `n` the datagram's real size: 22 bytes into a buffer of 4 give 22, so
    // callers must not read `length` bytes from the buffer unchecked. Zero is an empty datagram,
    // not a close.
    if (n >= 0) {
      received.length = static_cast<std::size_t>(n);
      return received;
    }
    if (would_block(errno)) return std::optional<Received>();
    if (errno != EINTR) return fail(Error::from_errno(errno, "receive"));
  }
}

Result<std::size_t> receive_some(int fd, std::span<char> buffer, Deadline deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (would_block(errno)) {
      // Readiness is only a hint; the loop calls recv again and may come back here with the same
      // deadline.
      TRY_VOID(wait_for(fd, POLLIN, deadline, "receive"));
    } else if (errno != EINTR) {
      return fail(Error::from_errno(errno, "receive"));
    }
  }
}

Result<void> wait_readable(int fd, Deadline deadline) {
  return wait_for(fd, POLLIN, deadline, "receive");
}

Result<void> receive_exact(int fd, std::span<char> buffer, Deadline deadline) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // Continues behind what has arrived: with 3 of 4 bytes read, it asks for 1 byte at offset 3.
    // On an error the count is lost, though those bytes have already left the stream.
    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(Error::make(ErrorKind::kUnavailable, "receive: connection closed by the peer"));
    } else if (would_block(errno)) {
      TRY_VOID(wait_for(fd, POLLIN, deadline, "receive"));
    } else if (errno != EINTR) {
      return fail(Error::from_errno(errno, "receive"));
    }
  }
  return {};
}

Result<void> send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // The kernel may take only part, so the rest is offered again. After a time-out some bytes
      // may be sent already, and the caller is not told how many.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (would_block(errno)) {
      TRY_VOID(wait_for(fd, POLLOUT, deadline, "send"));
    } else if (errno != EINTR) {
      return fail(Error::from_errno(errno, "send"));
    }
  }
  return {};
}

Result<void> shut_down(int fd) {
  // The descriptor itself stays open; its owner still has to close it.
  if (::shutdown(fd, SHUT_RDWR) != 0) return fail(Error::from_errno(errno, "shut down a socket"));
  return {};
}

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // An exact fit is refused too, because the terminator needs a byte: Linux has 108, so the
  // longest path is 107.
  if (text.size() >= sizeof address.sun_path) {
    return fail(Error::invalid_input("socket path too long: " + text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Result<UniqueFd> open_unix_stream() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::from_errno(errno, "open unix socket"));
  return fd;
}

Result<UniqueFd> listen_unix(const sockaddr_un& address, mode_t mode, int backlog) {
  UniqueFd fd = TRY(open_unix_stream());
  const std::string path = path_of(address);
  if (::bind(fd.get(), as_sockaddr(address), sizeof address) != 0) {
    return fail(Error::from_errno(errno, "bind " + path));
  }
  // Until listen runs, connections are refused, so no peer can get in under the mode that bind
  // derived from the umask.
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::from_errno(errno, "chmod " + path));
  if (::listen(fd.get(), backlog) != 0) return fail(Error::from_errno(errno, "listen " + path));
  return fd;
}

Result<void> connect_unix(int fd, const sockaddr_un& address) {
  if (::connect(fd, as_sockaddr(address), sizeof address) != 0) {
    return fail(Error::from_errno(errno, "connect " + path_of(address)));
  }
  return {};
}

Result<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // For a stream socket the kernel recorded these credentials when the connection was set up;
  // later changes of user in the peer do not show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return fail(Error::from_errno(errno, "read the peer's credentials"));
  }
  return credentials.uid;
}

}  // namespace base::net
