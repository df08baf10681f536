// Test support for the engine's tests: a sandbox with the real stub core, the networksetup
// simulator, the system-proxy controller and a scripted tunnel session, a manager over them
// on a driven clock, and recorders for what the manager publishes. Header-only, so it stays
// out of the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/connection/manager.h"
#include "app/connection/probe_kernel.h"
#include "app/connection/proxy_ports.h"
#include "app/connection/proxy_runtime.h"
#include "app/connection/testing/stub_core.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/runtime.h"
#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "sim/testing/sandbox.h"
#include "sysproxy/backend.h"
#include "sysproxy/controller.h"
#include "tun/testing/fake_tun.h"
#include "tun/testing/test_identity.h"

namespace zorv_cli_lib::connection::testing {

using namespace std::chrono_literals;

// Moves a fake clock to the next wake-up whenever someone sleeps on it, once every 100 real
// milliseconds: a fixed wait (1.5 s settle, 4 s and 10 s wake retries) passes in one step,
// while a readiness wait for real work (a core starting, a controller answering) keeps a
// real pace: its 0.3-s polls give the 15-s deadline five real seconds. A test that knows
// when no readiness wait can run may step faster: `pace` gives the real time before each
// step.
class ClockPump {
 public:
  using Pace = std::function<std::chrono::milliseconds()>;
  static constexpr std::chrono::milliseconds kReadinessStep{100};

  explicit ClockPump(
      std::shared_ptr<base::FakeClock> clock, Pace pace = [] { return kReadinessStep; })
      : m_thread([clock = std::move(clock), pace = std::move(pace)](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(pace());
            clock->advance_to_next_wake();
          }
        }) {}

 private:
  std::jthread m_thread;
};

// Calls `operation` on a thread of its own and, whenever something sleeps on `clock`, moves
// the clock a whole readiness deadline on: a core whose controller never answers is given up
// after one more poll instead of at the pump's pace (fifty polls, five real seconds). Only
// for an operation whose every clock wait may pass at once.
template <typename Operation>
auto run_past_ready_deadline(base::FakeClock& clock, Operation operation) {
  auto done = std::async(std::launch::async, std::move(operation));
  EXPECT_TRUE(base::eventually([&] {
    if (clock.sleepers() > 0) clock.advance(ConnectionManager::kReadyTimeout);
    return done.wait_for(0s) == std::future_status::ready;
  })) << "the operation did not end";
  return done.get();
}

// Every snapshot the manager publishes.
class SnapshotLog {
 public:
  SnapshotObserver observer() {
    return [this](const ConnectionSnapshot& snapshot) {
      std::lock_guard lock(m_mutex);
      m_snapshots.push_back(snapshot);
    };
  }
  std::vector<ConnectionSnapshot> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_snapshots, {});
  }
  std::vector<std::string> states() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& s : m_snapshots) out.emplace_back(state_name(s.state));
    return out;
  }
  void clear() { take(); }

 private:
  std::mutex m_mutex;
  std::vector<ConnectionSnapshot> m_snapshots;
};

inline const ConnectionManager::Digests kGoodDigests{std::string(64, 'a'), std::string(64, 'b')};

// A profile configuration as the store keeps it: a selector "proxy" over the given nodes and
// a direct outbound, final "proxy".
inline std::string profile_config(const base::json& nodes) {
  return base::json{{"outbounds", zorv_cli_lib::testing::selector_outbounds(nodes)},
                    {"route", {{"final", "proxy"}}}}
      .dump();
}

inline models::Profile profile(const std::string& id, models::ConnectMode mode) {
  models::Profile p;
  p.id = id;
  p.name = "Home " + id;
  p.connect_mode = mode;
  p.traffic_scope = models::TrafficScope::kSmart;
  return p;
}

// Ten consecutive ports that are free just now, starting at one the system hands out: the
// mixed-port range of one test, so that tests running side by side never share one.
inline proxy_ports::PortRange private_mixed_range() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint16_t first = probe_kernel::free_port();
    if (first == 0 || first > 65535 - 9) continue;
    const proxy_ports::PortRange range{first, static_cast<std::uint16_t>(first + 9)};
    bool all_free = true;
    for (std::uint32_t port = range.first; port <= range.last && all_free; ++port) {
      all_free = proxy_ports::port_is_free(static_cast<std::uint16_t>(port));
    }
    if (all_free) return range;
  }
  ADD_FAILURE() << "no ten consecutive free ports";
  return proxy_ports::kMixedRange;
}

// The sandbox and everything a manager needs, real where this machine allows it.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zorv_tun::testing::install_test_identity();
    clock = std::make_shared<base::FakeClock>();
    pump = std::make_unique<ClockPump>(clock);
    pools = std::make_unique<base::Runtime>(clock);
    core =
        std::make_shared<proxy_runtime::ProxyRuntime>(sandbox.stub_core(), sandbox.app_data_dir());
    proxy = proxy::ProxyController::with_backend(sandbox.home() / ".zorv-cli",
                                                 std::make_unique<proxy::macos::MacProxy>(),
                                                 []() -> proxy::ProxyResult<void> { return {}; });
    tun = std::make_shared<zorv_tun::testing::FakeTunSession>(sandbox.stub_core(),
                                                              sandbox.app_data_dir());
    refresh = std::make_shared<zorv_tun::testing::FakeHelperRefresh>();
    manager = make_manager(kGoodDigests);
  }

  void TearDown() override {
    if (manager) manager->disconnect_blocking();
  }

  // Over the scripted session, or over `session` when one is given.
  std::shared_ptr<ConnectionManager> make_manager(
      ConnectionManager::Digests digests,
      std::shared_ptr<zorv_tun::session::TunSession> session = nullptr) {
    if (!session) session = tun;
    ConnectionManager::Deps deps{session, http, core, proxy, refresh, pools.get(), mixed_ports};
    auto made = ConnectionManager::create(std::move(deps), std::move(digests));
    made->set_observer(published.observer());
    made->install_session_observer();
    return made;
  }

  // The Wi-Fi service's web proxy as the networksetup simulator holds it.
  base::json wifi_web() {
    const base::json state = sandbox.state("networksetup");
    for (const auto& service : state["services"]) {
      if (service.value("name", "") == "Wi-Fi") return service["web"];
    }
    return nullptr;
  }
  void set_wifi_web(bool enabled, const std::string& server, int port) {
    base::json state = sandbox.state("networksetup");
    for (auto& service : state["services"]) {
      if (service.value("name", "") == "Wi-Fi") {
        service["web"] = {
            {"enabled", enabled}, {"server", server}, {"port", port}, {"authenticated", false}};
      }
    }
    ASSERT_TRUE(base::write_file(sandbox.state_dir() / "networksetup.json", state.dump(2)));
  }
  void set_core_knobs(const base::json& run) { sandbox.set_knobs("stub-core", {{"run", run}}); }

  zorv_sim::testing::SandboxEnv sandbox;
  const proxy_ports::PortRange mixed_ports = private_mixed_range();
  std::shared_ptr<base::FakeClock> clock;
  std::unique_ptr<ClockPump> pump;
  std::unique_ptr<base::Runtime> pools;
  fetch::Client http = *fetch::client();
  std::shared_ptr<proxy_runtime::ProxyRuntime> core;
  std::shared_ptr<proxy::ProxyController> proxy;
  std::shared_ptr<zorv_tun::testing::FakeTunSession> tun;
  std::shared_ptr<zorv_tun::testing::FakeHelperRefresh> refresh;
  SnapshotLog published;
  std::shared_ptr<ConnectionManager> manager;
};

}  // namespace zorv_cli_lib::connection::testing
