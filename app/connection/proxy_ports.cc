/*
 * Finds free loopback ports by trying to listen on them. clash_port() draws a random start and
 * lets clash_port_walk() go once round the candidate range, while free_port_in() scans upwards
 * from its first port. When no port is free, both return an empty optional.
 */
#include "app/connection/proxy_ports.h"

#include <cstring>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net/socket.h"

namespace zorv_cli_lib::proxy_ports {
namespace {

constexpr std::uint32_t kClashCandidates = kClashLast - kClashFirst + 1;  // 10001

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  base::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof(value)));
  return value;
}

// Uniform in 0..bound-1 by rejection, so no value is favoured.
std::uint32_t uniform_below(std::uint32_t bound) {
  const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  // The largest multiple of bound that fits, so each remainder is equally likely. For 10001 it is
  // 4294959453, and the 7843 values from there up are drawn again.
  const std::uint64_t limit = range - range % bound;
  for (;;) {
    const std::uint32_t value = random_u32();
    if (value < limit) return value % bound;
  }
}

}  // namespace

bool port_is_free(std::uint16_t port) {
  // The core's own listener reuses addresses too, so a port held only by connections in
  // TIME_WAIT counts as free: listen_tcp sets SO_REUSEADDR.
  return base::net::listen_tcp(base::net::loopback(port), base::net::Blocking::kBlocking, 1)
      .has_value();
}

std::optional<std::uint16_t> clash_port_walk(std::uint32_t offset,
                                             const std::function<bool(std::uint16_t)>& is_free) {
  for (std::uint32_t k = 0; k < kClashCandidates; ++k) {
    // Wraps past the end: offset 10000 tries the last port first, then kClashFirst.
    const auto port = static_cast<std::uint16_t>(kClashFirst + (offset + k) % kClashCandidates);
    if (kMixedRange.contains(port)) continue;
    if (is_free(port)) return port;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> clash_port() {
  return clash_port_walk(uniform_below(kClashCandidates), port_is_free);
}

std::optional<std::uint16_t> free_port_in(std::uint16_t first, std::uint16_t last) {
  // The counter is wider than a port, so the loop also ends when last is 65535.
  for (std::uint32_t port = first; port <= last; ++port) {
    if (port_is_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

}  // namespace zorv_cli_lib::proxy_ports
