// The probe core: a short-lived second proxy core, configured with only a profile's
// outbounds, a loopback inbound and the controller, so that node delays can be measured
// while nothing is connected. Its ports come from the system, its secret from the secure
// generator, its configuration lives in "staging" under the application data folder. A
// `ProbeKernel` belongs to the one task that started it; dropping it kills the process and
// deletes the file on every path. The free functions are stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/clash_endpoint.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::probe_kernel {

inline constexpr const char* kStagingDir = "staging";
inline constexpr const char* kInboundTag = "probe-in";
inline constexpr std::chrono::seconds kReadyDeadline{8};
inline constexpr std::chrono::milliseconds kReadyPoll{200};

// Failure texts; {} holds the system's text (the core path first for the spawn failure).
inline constexpr const char* kNoOutbounds = "配置里没有 outbounds";
inline constexpr const char* kNoTag = "outbounds 里没有可用的 tag";
inline constexpr const char* kStagingFailed = "创建测速临时目录失败：{}";
inline constexpr const char* kWriteFailed = "写测速配置失败：{}";
inline constexpr const char* kSpawnFailed = "启动测速内核失败（{}）：{}";
inline constexpr const char* kExitedAtOnce = "测速内核启动后立刻退出了";
inline constexpr const char* kNotReady = "测速内核 8 秒内没有就绪";

// A port the system handed out on 127.0.0.1 (bound to port 0 and released); 0 on failure.
std::uint16_t free_port();
// A free port other than `port`: up to 10 tries of `free_port` for one that is neither 0
// nor `port`, else `port` + 1 (in 16 bits).
std::uint16_t free_port_except(std::uint16_t port);
// The same over another source of ports.
std::uint16_t free_port_except(std::uint16_t port, const std::function<std::uint16_t()>& source);
// 16 lower-case hex digits from 8 secure random bytes.
std::string random_hex();
// 32 lower-case hex digits from 16 secure random bytes: the controller secret of every core.
using base::random_secret;

// The probe core's configuration for the profile's parsed configuration, or an error text.
base::Result<base::json, std::string> probe_config(const base::json& profile,
                                                   std::uint16_t mixed_port,
                                                   std::uint16_t clash_port,
                                                   const std::string& secret);

class ProbeKernel {
 public:
  // Starts a probe core and waits (up to 8 s, polling every 200 ms on `clock`) until its
  // controller answers. Every failure after the spawn kills the process and deletes the file.
  static base::Result<ProbeKernel, std::string> start(
      const std::filesystem::path& data_dir, const std::filesystem::path& core_path,
      const fetch::Client& client, const base::json& profile,
      const std::shared_ptr<base::Clock>& clock = base::real_clock());

  ProbeKernel(ProbeKernel&& other) noexcept;
  ProbeKernel& operator=(ProbeKernel&& other) noexcept;
  ProbeKernel(const ProbeKernel&) = delete;
  ProbeKernel& operator=(const ProbeKernel&) = delete;
  ~ProbeKernel();

  // Kills and reaps the process (errors ignored), then deletes the file (a missing file is
  // no error). Harmless to run twice.
  void cleanup();

  const std::string& address() const { return m_address; }
  const std::string& secret() const { return m_secret; }
  connection::ClashApi clash_api() const { return {m_address, m_secret}; }
  const std::filesystem::path& config_path() const { return m_config_path; }
  // The process id while the child is held, else 0.
  pid_t pid() const { return m_child ? m_child->pid() : 0; }

 private:
  ProbeKernel() = default;

  std::filesystem::path m_config_path;
  std::optional<base::Child> m_child;
  std::string m_address;
  std::string m_secret;
};

// Start-up, before anything of this run probes: what a run killed while it measured left
// behind. Each staged "probe-*.json" is the record of its core, written before the spawn; the
// processes running exactly "<core_path> run -c <that file>" are stopped first, then the file
// is removed. Nothing else is signalled.
void stop_left_probes(const std::filesystem::path& data_dir,
                      const std::filesystem::path& core_path);

}  // namespace zorv_cli_lib::probe_kernel
