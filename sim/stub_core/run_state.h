// The running stub core's shared state: the outbounds of its configuration, the selector
// choices made through the controller, and the relayed byte totals. One object per process,
// shared by the controller's request threads and the mixed inbound's relay threads; every
// member function is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorv_stub_core {

// The outcome of one node delay test, as the controller answers it.
struct DelayOutcome {
  int status = 200;  // 200 with `delay_ms`, else an error status
  std::uint64_t delay_ms = 0;
  std::string message;  // the error message for a non-200 status
};

class RunState {
 public:
  explicit RunState(const base::json& config);

  // {"proxies": {tag: entry}} in tag order.
  base::json proxies() const;
  // The entry of one outbound, or nothing for an unknown tag.
  std::optional<base::json> proxy(const std::string& tag) const;
  // Selects `member` of the selector `group`: 204, or 404 for an unknown group, 400 when the
  // group is not a selector or does not hold the member.
  int select(const std::string& group, const std::string& member, std::string& message);
  // Tests one outbound: loopback servers get a real TCP connect, every other node the knob
  // file's answer. A group is tested through its current member.
  DelayOutcome delay(const std::string& tag, std::chrono::milliseconds timeout) const;

  void add_upload(std::uint64_t bytes) { m_upload += bytes; }
  void add_download(std::uint64_t bytes) { m_download += bytes; }
  std::uint64_t upload_total() const { return m_upload; }
  std::uint64_t download_total() const { return m_download; }

 private:
  // The default constructor cannot throw: a null json member is made without allocating, and
  // the throw clang-tidy finds behind json's noexcept constructor is never reached for null.
  struct Outbound {    // NOLINT(bugprone-exception-escape)
    std::string type;  // as configured ("selector", "vmess", ...)
    base::json raw;
    std::vector<std::string> members;  // groups only
  };

  base::json entry_locked(const std::string& tag, const Outbound& outbound) const;
  std::optional<std::string> now_locked(const std::string& tag, const Outbound& outbound) const;

  mutable std::mutex m_mutex;
  std::map<std::string, Outbound> m_outbounds;
  std::map<std::string, std::string> m_selected;
  std::atomic<std::uint64_t> m_upload{0};
  std::atomic<std::uint64_t> m_download{0};
};

// The type name a real core reports for a configured outbound type ("selector" ->
// "Selector", "urltest" -> "URLTest", ...).
std::string reported_type(const std::string& type);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace zorv_stub_core
