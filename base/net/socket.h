// IPv4 sockets wrapped once: open, bind, listen, connect within a deadline, and send and receive
// with a deadline or without blocking; and Unix-domain stream sockets, for a peer on this
// machine found by a path. A failure names the operation and the address and gives
// the system's reason, with its errno in `Error::sys_errno`; a deadline that passes is
// `ErrorKind::kTimedOut`. Every descriptor is close-on-exec. Stateless; any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace base::net {

using Deadline = std::chrono::steady_clock::time_point;

enum class Blocking { kBlocking, kNonBlocking };

// "a.b.c.d:port" as a socket address; anything else is `kInvalidInput`.
Result<sockaddr_in> parse_ipv4(std::string_view text);
sockaddr_in loopback(std::uint16_t port);
sockaddr_in any_ipv4(std::uint16_t port);
// "a.b.c.d:port".
std::string to_string(const sockaddr_in& address);

Result<UniqueFd> open_udp(Blocking blocking);
Result<UniqueFd> open_tcp(Blocking blocking);
// A UDP socket bound to `address` (port 0: a port the system picks, see `local_port`).
Result<UniqueFd> bind_udp(const sockaddr_in& address, Blocking blocking);
// A TCP socket listening on `address`, with SO_REUSEADDR so that a restart can bind again while
// connections of the previous listener linger.
Result<UniqueFd> listen_tcp(const sockaddr_in& address, Blocking blocking, int backlog = 128);
Result<std::uint16_t> local_port(int fd);
// The next connection waiting on a listener, close-on-exec and in the given mode, or nothing
// when none is waiting (on a non-blocking listener). A peer that gave up before it was taken,
// and a signal, are skipped over.
Result<std::optional<UniqueFd>> accept_stream(int listener, Blocking blocking);
// A TCP port the system hands out on 127.0.0.1 now: bound to port 0 and released at once, so
// another process may take it before the caller binds it.
Result<std::uint16_t> free_loopback_port();

Result<void> set_blocking(int fd, Blocking blocking);

// Connects a datagram socket: it then sends to `address` only and receives only from it.
Result<void> connect_datagram(int fd, const sockaddr_in& address);
// Connects a stream socket, waiting until `deadline` at most; the socket's blocking mode is
// left as it was.
Result<void> connect_within(int fd, const sockaddr_in& address, Deadline deadline);

// One datagram, on a connected socket or to `to`.
Result<void> send_datagram(int fd, std::string_view bytes);
Result<void> send_datagram_to(int fd, std::string_view bytes, const sockaddr_storage& to,
                              socklen_t to_length);

// A datagram received without waiting, or nothing when none is waiting. The result is the
// datagram's whole length, which may exceed `buffer`: the bytes beyond it are lost. Errors the
// network reports for an earlier send (a refused port) come back as errors.
struct Received {
  std::size_t length = 0;
  sockaddr_storage from{};
  socklen_t from_length = 0;
};
Result<std::optional<Received>> receive_datagram(int fd, std::span<char> buffer);

// Some bytes from a stream, at most `buffer.size()`, waiting until `deadline` for the first;
// 0 when the peer has closed.
Result<std::size_t> receive_some(int fd, std::span<char> buffer, Deadline deadline);
// Waits until `fd` can be read, or `deadline` (kTimedOut).
Result<void> wait_readable(int fd, Deadline deadline);
// Exactly `buffer.size()` bytes from a stream before `deadline`; a peer that closes first is
// `kUnavailable`.
Result<void> receive_exact(int fd, std::span<char> buffer, Deadline deadline);
// All of `bytes` to a stream before `deadline`.
Result<void> send_all(int fd, std::string_view bytes, Deadline deadline);

// Ends both directions of a socket: a thread blocked in `accept_stream` on it wakes.
Result<void> shut_down(int fd);

// `path` as a Unix socket address; a path too long for one is `kInvalidInput`.
Result<sockaddr_un> unix_address(const std::filesystem::path& path);
Result<UniqueFd> open_unix_stream();
// A Unix stream socket bound at `address`, given the file mode `mode` before it listens. A file
// already at the path fails the bind (EADDRINUSE): removing a stale one is the caller's call.
Result<UniqueFd> listen_unix(const sockaddr_un& address, mode_t mode, int backlog);
// Connects a Unix stream socket, blocking: a local listener answers at once or refuses.
Result<void> connect_unix(int fd, const sockaddr_un& address);
// The user of the process at the other end of a Unix socket, as the kernel reports it.
Result<uid_t> peer_uid(int fd);

}  // namespace base::net
