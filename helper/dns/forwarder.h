// The DNS forwarder: while a tunnel runs, a small relay on the forwarder address (port 53,
// UDP and TCP) passes every query to a public resolver over sockets bound to the tunnel's
// utun interface, so that lookups leave through the tunnel. One relay per process, kept in a
// process-wide slot; start, stop, is_running and set_utun may be called from any thread.
// Threads: over UDP, threads that wait on the forwarder's socket and each relay the query they
// receive (at most 64 in progress, and one more left waiting that answers the next SERVFAIL at
// once); over TCP, one loop and one thread per connection (at most 64).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "helper/dns/command.h"

namespace zorv_tun::helper::macos::dns_forwarder {

inline constexpr std::string_view kUpstream = "223.5.5.5:53";
inline constexpr int kMaxWork = 64;

// Starts the relay, or only hands it the interface when it already runs.
TextResult<void> start(std::optional<unsigned> utun);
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

// The relay's upstream exchanges and its TCP framing, for the tests and the fuzz target.
std::optional<std::string> exchange_udp(std::string_view query, std::string_view upstream,
                                        std::optional<unsigned> utun);
std::optional<std::string> exchange_tcp(std::string_view query, std::string_view upstream,
                                        std::optional<unsigned> utun);
// One length-prefixed frame from a stream; nothing on a zero length or a read error.
std::optional<std::string> read_frame(int fd);

}  // namespace zorv_tun::helper::macos::dns_forwarder
