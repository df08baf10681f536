/*
 * Polls two cumulative byte counters from a background thread and turns successive readings into
 * rates. Each cycle sleeps on the clock, fetches both totals over HTTP, runs each direction
 * through `traffic_rate`, and calls the observer on that same thread. The last good reading is
 * local to the loop, so it needs no lock. The stop token carries the owner's stop into both the
 * sleep and the request.
 */
#include "app/connection/traffic.h"

#include <cmath>
#include <limits>

#include "app/connection/clash_api.h"
#include "base/json.h"

namespace zorv_cli_lib::connection {
namespace {

// 4,194,304 bytes. The reply can carry a connection list beside the two totals, so the limit is
// far above what the totals need.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

struct Totals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// Transport errors, non-2xx statuses, broken bodies and wrong JSON types all become nullopt, which
// the caller treats as a skipped cycle. A total of -5 or "1" is refused rather than converted.
std::optional<Totals> read_totals(const fetch::Client& client, const std::string& address,
                                  const std::string& secret, const std::stop_token& stop) {
  auto response = client.send(
      controller_request(fetch::Method::kGet, address, "/connections", secret, kTrafficTimeout),
      kMaxBody, stop);
  if (!response || response->status() < 200 || response->status() > 299 || response->body_error) {
    return std::nullopt;
  }
  auto value = base::parse_json(response->body);
  if (!value || !value->is_object()) return std::nullopt;
  auto up = value->find("uploadTotal");
  auto down = value->find("downloadTotal");
  if (up == value->end() || down == value->end() || !up->is_number_unsigned() ||
      !down->is_number_unsigned()) {
    return std::nullopt;
  }
  return Totals{up->get<std::uint64_t>(), down->get<std::uint64_t>()};
}

}  // namespace

std::uint64_t traffic_rate(std::uint64_t previous, std::uint64_t current,
                           std::chrono::nanoseconds elapsed) {
  if (elapsed < kMinRateWindow) elapsed = kMinRateWindow;
  // An unsigned subtraction would wrap when the total fell: 10 - 5000 would come out near 2^64.
  const std::uint64_t delta = current >= previous ? current - previous : 0;
  const long double seconds = static_cast<long double>(elapsed.count()) / 1e9L;
  const long double rate = std::round(static_cast<long double>(delta) / seconds);
  // Checked before the cast, because converting an out-of-range floating value to an integer is
  // undefined.
  if (rate >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

std::unique_ptr<TrafficSampler> TrafficSampler::start(fetch::Client client, std::string address,
                                                      std::string secret, TrafficObserver observer,
                                                      std::shared_ptr<base::Clock> clock) {
  std::unique_ptr<TrafficSampler> sampler(new TrafficSampler());
  sampler->m_thread = std::jthread([client = std::move(client), address = std::move(address),
                                    secret = std::move(secret), observer = std::move(observer),
                                    clock = std::move(clock)](const std::stop_token& stop) {
    struct Previous {
      Totals totals;
      base::Clock::SteadyTime at;
    };
    // Replaced by good readings only. After skipped cycles the next rate spans the whole gap, so
    // 1000 bytes over 8 s give 125.
    std::optional<Previous> previous;
    // The first sample comes one period after the start; the period is a pause after each
    // cycle, so cycles never overlap.
    while (clock->sleep_for(kTrafficPeriod, stop)) {
      auto totals = read_totals(client, address, secret, stop);
      if (!totals || stop.stop_requested()) continue;
      const auto now = clock->now();
      // The first good reading has nothing to compare with, so it goes out with zero rates and
      // real totals.
      speed::Traffic sample{0, 0, totals->up, totals->down};
      if (previous) {
        const auto elapsed = std::max(now - previous->at, base::Clock::SteadyTime::duration{0});
        sample.up = traffic_rate(previous->totals.up, totals->up, elapsed);
        sample.down = traffic_rate(previous->totals.down, totals->down, elapsed);
      }
      previous = Previous{*totals, now};
      // Both the pointer and the function it holds may be empty.
      if (observer && *observer) (*observer)(sample);
    }
  });
  return sampler;
}

TrafficSampler::~TrafficSampler() {
  m_thread.request_stop();
  // A thread can't join itself. Otherwise `m_thread`'s own destructor joins. Detaching works
  // because the loop owns its captures and never touches the sampler.
  if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();  // dropped by its own observer: the loop ends at its next check
  }
}

}  // namespace zorv_cli_lib::connection
