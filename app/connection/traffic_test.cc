/*
 * Tests the sampler as plain arithmetic, as a loop against a scripted HTTP controller, and against
 * a stub core that relays real bytes. Sampler time comes from a fake clock: a test waits until the
 * thread sleeps, advances one period, then waits in real time for the request or the sample to
 * appear. Keeping to that order makes elapsed times exact, so rates can be compared for equality.
 * Received samples and the controller's script are shared between threads and guarded by mutexes.
 */
#include "app/connection/traffic.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/connection/testing/stub_core.h"
#include "base/fs.h"
#include "base/testing/fake_clock.h"
#include "sim/testing/sandbox.h"

namespace zorv_cli_lib::connection {
namespace {

using namespace std::chrono_literals;
using speed::Traffic;
using zorv_cli_lib::testing::eventually;

TEST(TrafficRate, IncreaseOverElapsedTime) {
  struct Case {
    const char* name;
    std::uint64_t previous;
    std::uint64_t current;
    std::chrono::nanoseconds elapsed;
    std::uint64_t expected;
  };
  // The rounding rows give 3 / 2 = 1.5, which becomes 2, and 1 / 3 = 0.33, which becomes 0. Both
  // short rows are computed over 50 ms, so 1000 bytes make 20000. The last row would reach twenty
  // times the 64-bit maximum without the limit.
  const std::vector<Case> cases = {
      {"plain", 1000, 5000, 2s, 2000},
      {"floor of 50 ms", 0, 1000, 10ms, 20000},
      {"no time at all", 0, 1000, 0ns, 20000},
      {"half rounds away from zero", 0, 3, 2s, 2},
      {"below half rounds down", 0, 1, 3s, 0},
      {"total fell", 5000, 10, 2s, 0},
      {"unchanged", 7, 7, 2s, 0},
      {"held within 64 bits", 0, std::numeric_limits<std::uint64_t>::max(), 50ms,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traffic_rate(c.previous, c.current, c.elapsed), c.expected) << c.name;
  }
}

// Collects what the observer receives.
struct Received {
  // Guards `samples`, which the sampler's thread appends to while the test thread reads.
  std::mutex mutex;
  std::vector<Traffic> samples;

  TrafficObserver observer() {
    // The callback keeps a raw `this`, so a `Received` must outlive the sampler using it. The
    // tests declare it first, which destroys it last.
    return std::make_shared<const std::function<void(Traffic)>>([this](Traffic traffic) {
      std::lock_guard lock(mutex);
      samples.push_back(traffic);
    });
  }
  // Returns a copy, so callers can compare or index it without holding the lock.
  std::vector<Traffic> get() {
    std::lock_guard lock(mutex);
    return samples;
  }
};

// Serves /connections from a queue of replies. The server's handler and the test thread share the
// queue, the request count and the hold flag under `m_mutex`.
class ScriptedSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_client = fetch::client().value();
    m_fake.server().Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m_mutex);
      // Counted before the hold, so a test can see that a request has arrived while its reply is
      // still kept back.
      ++m_requests;
      // Waiting releases `m_mutex`, which lets `requests()` and the code that clears `m_hold` take
      // it meanwhile.
      m_changed.wait(lock, [&] { return !m_hold; });
      // An exhausted script answers 500, which the sampler skips, so extra requests add no
      // samples.
      auto reply = m_script.empty() ? std::pair<int, std::string>{500, ""} : m_script.front();
      if (!m_script.empty()) m_script.pop_front();
      res.status = reply.first;
      res.set_content(reply.second, "application/json");
    });
    m_fake.start();
  }
  void script(int status, const std::string& body) {
    std::lock_guard lock(m_mutex);
    m_script.emplace_back(status, body);
  }
  std::unique_ptr<TrafficSampler> start(TrafficObserver observer) {
    return TrafficSampler::start(*m_client, m_fake.address(), "s", std::move(observer), m_clock);
  }
  int requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // One period passes: the sampler asks once and is asleep again afterwards.
  void one_cycle() {
    // Read before the advance, since the request may arrive as soon as the time moves.
    const int before = requests();
    m_clock->advance(kTrafficPeriod);
    ASSERT_TRUE(eventually([&] { return requests() == before + 1; }));
    // The count rises before the reply is handled. Only once the thread sleeps again has the
    // observer been called for this cycle.
    ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  }

  std::shared_ptr<base::FakeClock> m_clock = std::make_shared<base::FakeClock>();
  testing::FakeController m_fake;
  std::optional<fetch::Client> m_client;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::pair<int, std::string>> m_script;
  int m_requests = 0;
  // Clearing this needs a `notify_all` on `m_changed`, or a waiting handler stays blocked.
  bool m_hold = false;
};

TEST_F(ScriptedSamplerTest, RatesFromTheTotalsEveryPeriod) {
  script(200, R"({"uploadTotal":100,"downloadTotal":200,"connections":[]})");
  script(200, R"({"uploadTotal":1100,"downloadTotal":4200})");
  script(500, "");                                              // skipped cycle
  script(200, R"({"uploadTotal":"1","downloadTotal":2})");      // skipped: not numbers
  script(200, R"({"uploadTotal":-5,"downloadTotal":2})");       // skipped: negative
  script(200, R"({"uploadTotal":2100,"downloadTotal":4200})");  // 3 periods later
  script(200, R"({"uploadTotal":50,"downloadTotal":60})");      // the core restarted
  script(200, R"({"uploadTotal":250,"downloadTotal":60})");
  Received received;
  auto sampler = start(received.observer());
  ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  EXPECT_EQ(requests(), 0);  // nothing before the first period
  // Eight cycles use up the eight replies. Three of them are refused, which leaves five samples.
  for (int i = 0; i < 8; ++i) one_cycle();
  // The second sample is 1000 / 2 s up and 4000 / 2 s down. The fall to 50 and 60 gives zero rates
  // but becomes the new base, so the last upload rate is (250 - 50) / 2 = 100.
  EXPECT_EQ(received.get(), (std::vector<Traffic>{
                                {0, 0, 100, 200},
                                {500, 2000, 1100, 4200},
                                {125, 0, 2100, 4200},  // 1000 bytes over 8 s
                                {0, 0, 50, 60},
                                {100, 0, 250, 60},
                            }));
  sampler.reset();
  EXPECT_EQ(received.get().size(), 5u);  // stopping publishes nothing
}

TEST_F(ScriptedSamplerTest, StoppingIsPromptWhileWaitingOrAsking) {
  // Asleep between cycles.
  auto sleeping = start(nullptr);
  ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  // Destroying the sampler joins its thread. Doing that on another thread lets the test put a
  // real-time bound on the join; the fake clock is not advanced, so the stop alone must end the
  // sleep.
  auto stop_sleeping = std::async(std::launch::async, [&] { sleeping.reset(); });
  EXPECT_EQ(stop_sleeping.wait_for(10s), std::future_status::ready);

  // A request in flight that the controller never answers is dropped.
  {
    std::lock_guard lock(m_mutex);
    m_hold = true;
  }
  auto asking = start(nullptr);
  ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  m_clock->advance(kTrafficPeriod);
  // The first sampler never saw a period pass, so this is the first request the controller
  // receives.
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  auto stop_asking = std::async(std::launch::async, [&] { asking.reset(); });
  EXPECT_EQ(stop_asking.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(m_mutex);
    // Lets the held handler return, so that its server thread isn't left waiting when the fixture
    // is torn down.
    m_hold = false;
    m_changed.notify_all();
  }
}

// Sends `payload` through the stub core's mixed inbound to an echo server, over HTTP CONNECT
// or SOCKS5, and reads the echo back.
bool relay_through(std::uint16_t mixed_port, std::uint16_t echo_port, const std::string& payload,
                   bool socks) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mixed_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return false;
  }
  // One send call must take all the data; a short write counts as failure. MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the test program.
  auto send_all = [&](const std::string& data) {
    return ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  };
  // TCP may deliver a reply in pieces, so this loops until `size` bytes are in. A close or an
  // error gives an empty string, which can't equal the non-empty text a caller expects.
  auto recv_exact = [&](std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd.get(), data.data() + got, size - got, 0);
      if (n <= 0) return std::string();
      got += static_cast<std::size_t>(n);
    }
    return data;
  };
  if (socks) {
    // The SOCKS5 greeting offers one method, no authentication, and the reply must choose it. The
    // explicit lengths matter because these literals contain zero bytes, where a plain C string
    // would end.
    if (!send_all(std::string("\x05\x01\x00", 3)) || recv_exact(2) != std::string("\x05\x00", 2)) {
      return false;
    }
    // A SOCKS5 connect to the IPv4 address 127.0.0.1. The port follows with its high byte first:
    // 8080 is sent as 0x1f, 0x90.
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(static_cast<char>(echo_port >> 8));
    request.push_back(static_cast<char>(echo_port & 0xff));
    if (!send_all(request) || recv_exact(10)[1] != 0x00) return false;
  } else {
    const std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(echo_port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Reads exactly the length of this reply head, so the echoed payload that follows stays in the
    // socket for the last step.
    const std::string expected = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!send_all(connect) || recv_exact(expected.size()) != expected) return false;
  }
  return send_all(payload) && recv_exact(payload.size()) == payload;
}

TEST(SamplerAgainstStubCore, RelayedBytesShowInTheTotalsAndRates) {
  zorv_sim::testing::SandboxEnv env;
  testing::EchoServer echo;
  testing::RunningCore core(env.stub_core(), env.app_data_dir(),
                            base::json::array({testing::remote_node("n")}));
  ASSERT_TRUE(core.ok());
  auto clock = std::make_shared<base::FakeClock>();
  Received received;
  auto sampler = TrafficSampler::start(core.client(), core.address(), core.secret(),
                                       received.observer(), clock);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kTrafficPeriod);
  ASSERT_TRUE(eventually([&] { return received.get().size() == 1; }));
  // Serves as the baseline: the totals are compared as differences from it, and its rates are zero
  // because no reading came before.
  const Traffic first = received.get()[0];
  EXPECT_EQ(first.up, 0u);
  EXPECT_EQ(first.down, 0u);

  ASSERT_TRUE(relay_through(core.mixed_port(), echo.port(), std::string(3000, 'a'), false));
  ASSERT_TRUE(relay_through(core.mixed_port(), echo.port(), std::string(1000, 'b'), true));
  // The first sample becomes visible while the sampler is still inside the observer, so the test
  // waits for it to sleep before moving time.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kTrafficPeriod);
  ASSERT_TRUE(eventually([&] { return received.get().size() == 2; }));
  const Traffic second = received.get()[1];
  // 3000 bytes by CONNECT and 1000 by SOCKS5 come back from the echo, making 4000 each way with no
  // handshake bytes counted. The fake clock moved exactly 2 s, however long the relays took, hence
  // 2000 per second.
  EXPECT_EQ(second.up_total - first.up_total, 4000u);
  EXPECT_EQ(second.down_total - first.down_total, 4000u);
  EXPECT_EQ(second.up, 2000u);
  EXPECT_EQ(second.down, 2000u);
}

}  // namespace
}  // namespace zorv_cli_lib::connection
