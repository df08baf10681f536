// The proxy core as the application's own child in system-proxy mode: `RuntimeProcess` is
// what the connection manager calls, `ProxyRuntime` its one implementation. It writes the
// core's configuration into "proxy", appends the core's output to "logs/sing-box-proxy.log",
// and keeps "proxy-runtime.json" so that a core left behind by a crash is stopped at the next
// start. One object per application, shared; every operation is thread-safe, and `start`,
// `stop` and `cleanup_stale` block (run them on the blocking pool).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/clash_endpoint.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::proxy_runtime {

inline constexpr const char* kProxyDir = "proxy";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kLogFile = "sing-box-proxy.log";
inline constexpr const char* kRuntimeFile = "proxy-runtime.json";

// Failure texts of `start`; {} holds the system's text (the core path, then the text, for
// the spawn failure).
inline constexpr const char* kAlreadyRunning = "代理运行时已经在跑";
inline constexpr const char* kBadProfileId = "配置标识不合法";
inline constexpr const char* kCreateDirFailed = "创建代理配置目录失败：{}";
inline constexpr const char* kWriteConfigFailed = "写代理配置失败：{}";
inline constexpr const char* kOpenLogFailed = "打开代理日志失败：{}";
inline constexpr const char* kDupLogFailed = "复制代理日志句柄失败：{}";
inline constexpr const char* kSpawnFailed = "启动随包内核失败（{}）：{}";
inline constexpr const char* kStaleLog = "清理上次遗留的代理运行时 pid={}";

// What a successful start hands back.
struct StartedProxy {
  std::string address;  // "127.0.0.1:" and the controller port
  std::string secret;
  std::uint32_t pid = 0;
  std::uint16_t mixed_port = 0;
};

// The runtime record, "proxy-runtime.json".
struct RuntimeMeta {
  std::uint32_t pid = 0;
  std::uint16_t clash_port = 0;
  std::uint16_t mixed_port = 0;
  std::string config_id;
  std::string config_path;
  std::string exe;
  std::optional<std::uint64_t> creation;  // reserved; always written as null

  // Keys in the order pid, clash_port, mixed_port, config_id, config_path, exe, creation.
  base::ordered_json to_json() const;
  // The six keys are required with their types and widths; "creation" may be null, a
  // number or missing; other keys are ignored; a known key given twice is refused (the value
  // comes from the record reader, base/json_record.h). An empty "exe" or "config_path" is
  // refused too: both are looked for inside a process's command line before it is signalled,
  // and an empty text would be found in any.
  static base::Result<RuntimeMeta> from_json(const base::ordered_json& value);
};

class RuntimeProcess {
 public:
  virtual ~RuntimeProcess() = default;
  // Writes the configuration and starts the core; does not wait for it to become ready.
  virtual base::Result<StartedProxy, std::string> start(const std::string& profile_id,
                                                        const base::json& config,
                                                        std::uint16_t clash_port,
                                                        const std::string& secret,
                                                        std::uint16_t mixed_port) = 0;
  // Kills and reaps the core and deletes its files. Never fails in this implementation.
  virtual base::Result<void, std::string> stop() = 0;
  virtual bool is_alive() = 0;
  // The controller of the current start, also after the child has ended, until `stop`.
  virtual std::optional<connection::ClashApi> clash_api() = 0;
  // Stops a core that an earlier run left behind, when its record still matches it, and
  // removes every file that run left in the configuration folder. Start-up only; a start that
  // comes first has done it (the sweep runs once, before this run writes anything).
  virtual void cleanup_stale() = 0;
};

class ProxyRuntime final : public RuntimeProcess {
 public:
  // `core_path`: the core shipped in the bundle, run from there. `base_dir`: the
  // application data folder. `clock` times the wait for a stopped core to end.
  ProxyRuntime(std::filesystem::path core_path, std::filesystem::path base_dir,
               std::shared_ptr<base::Clock> clock = base::real_clock());
  ~ProxyRuntime() override;

  base::Result<StartedProxy, std::string> start(const std::string& profile_id,
                                                const base::json& config, std::uint16_t clash_port,
                                                const std::string& secret,
                                                std::uint16_t mixed_port) override;
  base::Result<void, std::string> stop() override;
  bool is_alive() override;
  std::optional<connection::ClashApi> clash_api() override;
  void cleanup_stale() override;

 private:
  // Stops the core of an earlier run's record and removes its configuration.
  void stop_recorded(const RuntimeMeta& meta);
  // The clean-up of what earlier runs left, once per object and before its first start.
  void sweep_earlier_runs();

  std::filesystem::path m_core_path;
  std::filesystem::path m_base_dir;
  std::shared_ptr<base::Clock> m_clock;
  // Held for the whole sweep, so that a start waits for it instead of having its own record
  // and configuration taken for an earlier run's.
  std::mutex m_sweep_mutex;
  bool m_swept = false;  // guarded by m_sweep_mutex
  std::mutex m_child_mutex;
  std::optional<base::Child> m_child;
  std::mutex m_record_mutex;
  std::optional<RuntimeMeta> m_record;
  std::mutex m_secret_mutex;
  std::optional<std::string> m_secret;
};

// The profile-id rule: 1 to 64 of "A"-"Z", "a"-"z", "0"-"9" and "-".
bool is_valid_profile_id(std::string_view id);

// The processes (other than this one) whose command line is exactly a core's
// "<exe> run -c <config>", as "ps" lists them; none when "ps" fails.
std::vector<pid_t> processes_running(const std::string& exe, const std::string& config_path);

}  // namespace zorv_cli_lib::proxy_runtime
