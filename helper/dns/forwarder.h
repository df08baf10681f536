// The DNS forwarder: while a tunnel runs, a small relay on the forwarder address (port 53,
// UDP and TCP) passes every query to a public resolver over sockets bound to the tunnel's
// utun interface, so that lookups leave through the tunnel. One relay per process, kept in a
// process-wide slot; start, stop, is_running and set_utun may be called from any thread.
// Threads: one event loop over the UDP socket, the TCP listener and one upstream socket per UDP
// query in progress (at most 64; more are answered SERVFAIL at once), and one thread per TCP
// connection (at most 64).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "helper/dns/command.h"

namespace zorv_tun::helper::macos::dns_forwarder {

inline constexpr std::string_view kUpstream = "223.5.5.5:53";
inline constexpr int kMaxWork = 64;

// How long the relay waits. Tests shorten them; the relay itself always uses the defaults.
struct Limits {
  // For the upstream's answer to a UDP query (and again for the retry without the interface).
  std::chrono::milliseconds udp_upstream = std::chrono::seconds(3);
  // For a TCP client's next frame to begin, from the connection or the last answer on.
  std::chrono::milliseconds tcp_idle = std::chrono::seconds(5);
  // For a TCP frame, length and body, from its first byte to its last; and for an answer's
  // write.
  std::chrono::milliseconds tcp_frame = std::chrono::seconds(5);
};

// Starts the relay, or only hands it the interface when it already runs.
TextResult<void> start(std::optional<unsigned> utun, const Limits& limits = {});
// Stops the relay and joins its loops; workers in progress finish on their own. The loopback
// alias stays.
void stop();
bool is_running();
// "<forwarder address>:53".
std::string listen_addr();
std::string listen_ip();
// The interface new queries and connections use; nothing sends them unbound.
void set_utun(std::optional<unsigned> utun);
// The utun interface that carries the tunnel inbound's address of `config`.
std::optional<unsigned> tun_index(const base::json& config);

// The SERVFAIL answer to a query: its header and whole questions with the response bit and
// code 2, or the bare header when a question does not parse; empty for a query shorter than
// a header.
std::string servfail(std::string_view query);

// The relay's TCP exchange with the upstream and its TCP framing, for the tests and the fuzz
// target.
base::Result<std::string> exchange_tcp(std::string_view query, std::string_view upstream,
                                       std::optional<unsigned> utun);
// One length-prefixed frame from a stream; nothing on a zero length or a read error.
std::optional<std::string> read_frame(int fd);

}  // namespace zorv_tun::helper::macos::dns_forwarder
