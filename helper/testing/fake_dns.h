// A recording stand-in for the Supervisor's DNS operations, for tests that run the tunnel
// without touching any DNS setting. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "helper/supervisor.h"

namespace zorv_tun::helper::macos::testing {

// The takeover is a single flag here: activate_with_targets() sets it, restore() clears it and the
// re-check reports it. One mutex guards the private state, and the answers that depend on no state
// do without it.
class FakeDns final : public DnsOps {
 public:
  std::optional<int> tun_index(const base::json&) override { return 7; }
  TextResult<void> forwarder_start(std::optional<int>) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("forwarder_start");
    // The attempt is recorded before it fails, so calls() shows failed starts too. On failure the
    // running flag keeps its earlier value.
    if (!forwarder_error.empty()) return base::fail(forwarder_error);
    m_forwarder = true;
    return {};
  }
  void forwarder_stop() override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("forwarder_stop");
    m_forwarder = false;
  }
  bool forwarder_is_running() override {
    std::lock_guard lock(m_mutex);
    return m_forwarder;
  }
  void forwarder_set_utun(std::optional<int>) override {}
  // The start test expects the host part of this address as the first takeover target.
  std::string forwarder_listen_addr() override { return "127.0.0.2:53"; }
  DnsState activate_with_targets(const std::vector<std::string>& targets) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("activate");
    m_targets = targets;
    m_applied = true;
    return DnsState{true, std::nullopt};
  }
  TextResult<bool> target_still_applied(const std::string&) override {
    // A unique_lock, because waiting has to give up the mutex: restore(), release_checks() and the
    // other calls must get through while a check is held.
    std::unique_lock lock(m_mutex);
    if (m_hold_checks) {
      // Counted under the lock before the wait begins, so wait_for_held_check() cannot miss it.
      // Both kinds of waiter share one condition variable, hence notify_all and a predicate in
      // each wait.
      ++m_held_checks;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return !m_hold_checks; });
    }
    // Read after the wait, so a restore() that ran while the check was held makes it answer false.
    return m_applied;
  }
  std::vector<std::string> restore(SteadyDeadline) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("restore");
    m_applied = false;
    return {"action=write"};
  }
  TextResult<void> restore_or_clear(std::optional<std::string>,
                                    const std::function<void(std::string)>&) override {
    std::lock_guard lock(m_mutex);
    // Only recorded; the takeover flag stays as it is.
    m_calls.push_back("restore_or_clear");
    return {};
  }
  TextResult<bool> ensure_no_dangling_loopback_within(SteadyDeadline) override { return false; }
  TextResult<void> flush_system_dns_within(SteadyDeadline) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("flush");
    return {};
  }
  std::optional<std::string> legacy_peer_from_config(const std::filesystem::path&) override {
    return std::nullopt;
  }
  void restore_at_exit() override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("restore_at_exit");
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so a test can look through it while other threads go on
    // recording.
    return m_calls;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(m_mutex);
    return m_targets;
  }
  bool applied() {
    std::lock_guard lock(m_mutex);
    return m_applied;
  }

  // Holds every re-check of the takeover (`target_still_applied`) until `release_checks`, for
  // tests that act while one runs.
  void hold_checks() {
    std::lock_guard lock(m_mutex);
    // Takes effect for checks that begin from now on; one that has already passed the test of this
    // flag runs through.
    m_hold_checks = true;
  }
  // Waits (up to a minute) until a re-check is held.
  bool wait_for_held_check() {
    std::unique_lock lock(m_mutex);
    // The count does not go down on release, so after the first held check this returns true at
    // once, also for a later hold. A false result means that the minute ran out.
    return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_held_checks > 0; });
  }
  void release_checks() {
    std::lock_guard lock(m_mutex);
    m_hold_checks = false;
    m_changed.notify_all();
  }

  // Any text here makes forwarder_start() fail with it. Tests write it without the lock, so set it
  // before another thread uses the fake.
  std::string forwarder_error;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_hold_checks = false;
  int m_held_checks = 0;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_targets;
  bool m_forwarder = false;
  bool m_applied = false;
};

}  // namespace zorv_tun::helper::macos::testing
