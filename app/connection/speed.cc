/*
 * Measures node delays by asking a core's controller over HTTP, and turns each answer into
 * milliseconds or a failure text. One call makes a single request, a second form repeats it once
 * after a pause, and delay_each spreads a caller-supplied test over pool threads. Pool jobs hand
 * their results back through a shared queue, so the callback runs on the thread that called
 * delay_each. The two record types only serialize themselves to JSON.
 */
#include "app/connection/speed.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "app/connection/clash_api.h"
#include "base/utf8.h"

namespace zorv_cli_lib::speed {
namespace {

// An error answer's body is only shown in part.
constexpr std::size_t kMaxBody = 1024 * 1024;

// The first `count` code points of valid UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count) {
  // Counts lead bytes and skips continuation bytes (10xxxxxx), so the cut never splits a
  // character. For "a超b" and count 2, the third lead byte is at offset 4 and the first 4 bytes are
  // returned. Shorter text comes back whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace

base::ordered_json NodeDelay::to_json() const {
  base::ordered_json value = base::ordered_json::object();
  value["tag"] = tag;
  // Both branches must be of the JSON type for the conditional to compile; a measured 0 stays 0
  // and is distinct from null.
  value["delay_ms"] = delay_ms ? base::ordered_json(*delay_ms) : base::ordered_json(nullptr);
  value["error"] = error ? base::ordered_json(*error) : base::ordered_json(nullptr);
  return value;
}

base::ordered_json Traffic::to_json() const {
  base::ordered_json value = base::ordered_json::object();
  value["up"] = up;
  value["down"] = down;
  value["up_total"] = up_total;
  value["down_total"] = down_total;
  return value;
}

base::Result<std::uint64_t, std::string> delay(const fetch::Client& client,
                                               const std::string& address,
                                               const std::string& secret, const std::string& tag) {
  // The core gets 3000 ms for its test while the request itself may take kDelayTimeout, 6000 ms,
  // which leaves time for the core's own failure answer to arrive.
  const std::string path = connection::proxies_path(tag) +
                           "/delay?timeout=" + std::string(kCoreTimeoutMs) +
                           "&url=" + fetch::escape_component(kTestUrl);
  auto response = client.send(
      connection::controller_request(fetch::Method::kGet, address, path, secret, kDelayTimeout),
      kMaxBody);
  if (!response) return base::fail(fmt::format(kRequestFailed, response.error().message));
  // A body that cannot be read as text counts as empty.
  std::string body;
  if (!response->body_error && base::is_valid_utf8(response->body)) body = response->body;

  const int status = response->status();
  // Must precede the range check, which would otherwise turn 404 into the general failure text.
  if (status == 404) return base::fail(std::string(kNotActive));
  if (status < 200 || status > 299) {
    return base::fail(fmt::format(kTestFailed, fetch::status_text(status),
                                  first_code_points(body, kBodyExcerpt)));
  }
  auto value = base::parse_json(body);
  if (!value) return base::fail(std::string(kNotJson));
  if (value->is_object()) {
    auto found = value->find("delay");
    // Accepts 0 up to the largest 64-bit value. 12.5, -1 and "5" fail the type check and end in
    // kNoDelay, as does JSON that is not an object.
    if (found != value->end() && found->is_number_unsigned()) {
      return found->get<std::uint64_t>();
    }
    // nlohmann reads small non-negative numbers as unsigned; a signed integer here is negative.
  }
  return base::fail(std::string(kNoDelay));
}

base::Result<std::uint64_t, std::string> delay_with_retry(
    const fetch::Client& client, const std::string& address, const std::string& secret,
    const std::string& tag, base::Clock& clock, std::stop_token stop) {
  auto first = delay(client, address, secret, tag);
  if (first) return first;
  // A false return means the pause was cut short, so no second request is sent.
  if (!clock.sleep_for(kRetryPause, std::move(stop))) return first;
  auto second = delay(client, address, secret, tag);
  if (second) return second;
  return first;
}

void delay_each(
    base::ThreadPool& pool, const std::vector<std::string>& tags, const DelayTest& test,
    const std::function<void(std::size_t index, base::Result<std::uint64_t, std::string> result)>&
        on_result,
    std::size_t max_in_flight) {
  struct Done {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::size_t, base::Result<std::uint64_t, std::string>>> results;
  };
  // Shared with the jobs, which may outlive a caller that unwinds.
  auto done = std::make_shared<Done>();
  auto shared_test = std::make_shared<DelayTest>(test);
  // Both counters are touched only by the calling thread and need no lock; jobs share just the
  // queue in Done.
  std::size_t next = 0;
  std::size_t running = 0;
  auto launch = [&] {
    const std::size_t index = next++;
    ++running;
    // The job owns copies of the index and tag, so it does not refer to the caller's list.
    pool.post([done, shared_test, index, tag = tags[index]] {
      auto result = (*shared_test)(tag);
      std::lock_guard lock(done->mutex);
      done->results.emplace_back(index, std::move(result));
      done->ready.notify_one();
    });
  };
  // With a limit of 0 nothing would start and the function would return without testing any tag.
  if (max_in_flight == 0) max_in_flight = 1;
  while (next < tags.size() && running < max_in_flight) launch();
  // Each finished job queues one result, so running counts the results still to collect. With 10
  // tags and a limit of 4, indexes 0 to 3 start at once and the first result taken starts index 4.
  // An empty list skips the loop.
  while (running > 0) {
    std::unique_lock lock(done->mutex);
    done->ready.wait(lock, [&] { return !done->results.empty(); });
    auto [index, result] = std::move(done->results.front());
    done->results.pop_front();
    // Unlocked before launching and calling back, so that jobs can queue results while on_result
    // runs.
    lock.unlock();
    --running;
    // The free slot is refilled before the callback, so a slow on_result does not hold up the next
    // test.
    if (next < tags.size()) launch();
    on_result(index, std::move(result));
  }
}

}  // namespace zorv_cli_lib::speed
