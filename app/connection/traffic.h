// The traffic sampler: while a connection is up, one background thread reads the core's
// cumulative totals from GET /connections every 2 s and hands rates in bytes per second to
// the traffic observer. The connection manager owns the one running `TrafficSampler` (its
// `start_traffic` and `stop_traffic`); dropping or stopping it ends the thread promptly, at
// its next wait or by dropping a request in flight. The observer runs on the sampler's
// thread with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/connection/speed.h"
#include "base/net/http_client.h"
#include "base/runtime.h"

namespace zorv_cli_lib::connection {

using TrafficObserver = std::shared_ptr<const std::function<void(speed::Traffic)>>;

inline constexpr std::chrono::milliseconds kTrafficPeriod{2000};
inline constexpr std::chrono::milliseconds kTrafficTimeout{2000};
// The shortest elapsed time a rate is computed over, so two close samples stay finite.
inline constexpr std::chrono::milliseconds kMinRateWindow{50};

class TrafficSampler {
 public:
  // Starts sampling `address` with `secret`. `observer` (may be empty) is the one captured
  // for this run. Waits and the time between samples come from `clock`.
  static std::unique_ptr<TrafficSampler> start(fetch::Client client, std::string address,
                                               std::string secret, TrafficObserver observer,
                                               std::shared_ptr<base::Clock> clock);
  // Stops the thread and waits for it (unless called from the observer itself).
  ~TrafficSampler();
  TrafficSampler(const TrafficSampler&) = delete;
  TrafficSampler& operator=(const TrafficSampler&) = delete;

 private:
  TrafficSampler() = default;
  std::jthread m_thread;
};

// The rate of one counter: the increase (0 when the total fell, as after a core restart)
// over the elapsed time (at least 50 ms), to the nearest integer with halves away from
// zero, held within 64 bits.
std::uint64_t traffic_rate(std::uint64_t previous, std::uint64_t current,
                           std::chrono::nanoseconds elapsed);

}  // namespace zorv_cli_lib::connection
