// The Supervisor: the one object of the privileged helper that owns the proxy core of TUN mode
// and everything around it (staging of the core and the rules, the running record, the DNS
// takeover state, presence leases, per-user logs). Built once at start-up and shared by
// reference counting with every request handler and background thread, all of which may call
// any member function. Each member says which lock guards it; the order in which locks may be
// taken together is stated once, above the locks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/runtime.h"
#include "helper/files.h"
#include "helper/protocol.h"
#include "helper/user_logs.h"

namespace zorv_tun::helper::macos {

using protocol::ProtocolError;
using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The DNS takeover state reported to the application.
struct DnsState {
  bool applied = false;
  std::optional<std::string> reason;
  friend bool operator==(const DnsState&, const DnsState&) = default;
};

// What the Supervisor needs of the DNS takeover and the forwarder. The helper's DNS library
// implements it; tests give a recording fake.
class DnsOps {
 public:
  virtual ~DnsOps() = default;
  virtual std::optional<int> tun_index(const base::json& config) = 0;
  virtual TextResult<void> forwarder_start(std::optional<int> utun) = 0;
  virtual void forwarder_stop() = 0;
  virtual bool forwarder_is_running() = 0;
  virtual void forwarder_set_utun(std::optional<int> utun) = 0;
  virtual std::string forwarder_listen_addr() = 0;
  virtual DnsState activate_with_targets(const std::vector<std::string>& targets) = 0;
  virtual TextResult<bool> target_still_applied(const std::string& target) = 0;
  // The lines of the restore's report.
  virtual std::vector<std::string> restore(SteadyDeadline deadline) = 0;
  virtual TextResult<void> restore_or_clear(std::optional<std::string> peer,
                                            const std::function<void(std::string)>& log) = 0;
  virtual TextResult<bool> ensure_no_dangling_loopback_within(SteadyDeadline deadline) = 0;
  virtual TextResult<void> flush_system_dns_within(SteadyDeadline deadline) = 0;
  virtual std::optional<std::string> legacy_peer_from_config(const std::filesystem::path& path) = 0;
  // The restore run when the process exits: puts the DNS back and stops the forwarder.
  virtual void restore_at_exit() = 0;
};

// Code-signing validity of a file or folder against a requirement text; an error text.
using RequirementCheck =
    std::function<TextResult<void>(const std::filesystem::path& path, bool is_dir,
                                   const std::string& requirement, std::uint32_t flags)>;

inline constexpr std::uint32_t kSecCSCheckAllArchitectures = 1;
inline constexpr std::uint32_t kSecCSCheckNestedCode = 8;
inline constexpr std::uint32_t kSecCSStrictValidate = 16;

// Everything outside the process that the Supervisor reaches, chosen in main.cc.
struct SupervisorEnv {
  std::filesystem::path support_dir;   // "/Library/Application Support/zorv-cli" here
  std::filesystem::path library_root;  // "/Library" here
  std::filesystem::path applications;  // "/Applications" here
  std::function<base::Result<std::filesystem::path>()> exe_path;  // the helper's executable
  std::shared_ptr<base::Clock> clock;
  // The clock of the long waits (the idle watchdog, the lease-loss grace) and of the request
  // times they measure; `clock` when unset.
  std::shared_ptr<base::Clock> watch_clock;
  UserLookup users;
  std::shared_ptr<DnsOps> dns;
  RequirementCheck requirement_check;
};

struct Running {
  std::string clash_addr;
  std::string clash_secret;
  std::string since;
  std::uint32_t pid = 0;
};

struct Started {
  Running running;
  DnsState dns;
};

// The DNS takeover of the running tunnel: set together by a start, cleared together by a
// stop, and read as one, so that no reader sees the fields of two takeovers, or a state
// without the way it was taken.
struct DnsTakeover {
  std::optional<DnsState> dns;
  // The first DNS server handed to the takeover: what the periodic re-check looks for.
  std::optional<std::string> target;
  // How the system DNS was taken over: "forwarder", "system" or "none".
  std::optional<std::string> via;
  // When the periodic re-check last ran.
  std::optional<base::Clock::SteadyTime> last_check;
};

struct Prewarmed {
  std::filesystem::path path;
  std::string digest;
};

struct RulesState {
  enum class Kind { kPending, kReady, kFailed };
  Kind kind = Kind::kPending;
  ProtocolError error;
};

// The seal beside a staged core: proof that the file is the one that was verified.
struct StagedSeal {
  std::string digest;
  std::uint64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  __int128 mtime_ns = 0;
};
std::string encode_seal(const StagedSeal& seal);
base::Result<StagedSeal> decode_seal(std::string_view text);

// The replies of a start that does not come up, with the wire code "tun_start_failed" unless
// said otherwise.
inline constexpr std::string_view kNoBundledRuntime =
    "这份构建里没有随包运行时，TUN 无法启动";  // "runtime_missing"
inline constexpr std::string_view kTrustChainFailed = "信任根校验未通过：{}";
inline constexpr std::string_view kRulesPreparing = "分流数据正在准备，请稍后重试";
inline constexpr std::string_view kStartCancelled = "启动被停止请求取消";
inline constexpr std::string_view kStartBudgetPassed =
    "启动准备超过 {} 秒仍未就绪，已放弃（规则或运行时可能还在准备）";
inline constexpr std::string_view kNoControlPort = "无法分配控制端口：{}";
inline constexpr std::string_view kWriteConfigFailed = "写入配置失败：{}";
inline constexpr std::string_view kCannotRunRuntime = "无法执行运行时：{}";  // "runtime_missing"
inline constexpr std::string_view kCheckTimedOut = "配置校验超过 {} 秒，已终止";
inline constexpr std::string_view kCheckReadFailed = "读取校验结果失败：{}";
inline constexpr std::string_view kConfigCheckFailed = "配置校验没过：{}";
inline constexpr std::string_view kTakeOverFailed = "清理失败：{}";
inline constexpr std::string_view kSpawnFailed = "启动运行时失败：{}";
// Why the status reports the DNS as not taken over any more.
inline constexpr std::string_view kForwarderStopped =
    "DNS 转发器已停止（解析退到次选公网 DNS）：{}";
inline constexpr std::string_view kDnsChangedMeanwhile = "连接期间网络或 DNS 设置变了";

// What the prepare phase of a start hands on: the core's controller port and secret and the
// gated configuration written for it.
struct StartPlan {
  std::uint16_t port = 0;
  std::string secret;
  base::json gated;
};

namespace testing {
struct SupervisorPeer;
}  // namespace testing

class Supervisor {
 public:
  explicit Supervisor(SupervisorEnv env);

  const std::filesystem::path& support_dir() const { return m_env.support_dir; }
  std::filesystem::path config_path() const;
  std::filesystem::path pid_path() const;
  std::filesystem::path rules_dir() const;
  base::Clock& clock() { return *m_env.clock; }
  base::Clock& watch_clock() { return *m_env.watch_clock; }
  DnsOps& dns() { return *m_env.dns; }

  // Notes: standard error and the current user's "helper.log" (a backlog before any user).
  void note(std::string_view message);
  void note_for(uid_t uid, std::string_view message);
  std::string stamped(std::string_view message) const;
  std::shared_ptr<UserLogs> logs_for(uid_t uid);

  // Staging of the core and the rules.
  protocol::Result<std::filesystem::path> resolve_runtime();
  protocol::Result<void> ensure_bundle_trusted(const std::function<void(std::string_view)>& log);
  void seal_staged(const std::filesystem::path& dir, const std::filesystem::path& staged,
                   const std::string& digest);
  protocol::Result<void> ensure_rules_staged();
  void record_rules(const protocol::Result<void>& result, std::chrono::milliseconds took);
  RulesState rules_state();
  protocol::RuleIndex rule_index() const;

  // The tunnel.
  protocol::Result<Started> start(const std::string& config, uid_t uid);
  protocol::Result<void> register_child(base::Child child, const Running& running, uid_t uid);
  void stop_child(std::string_view reason);
  std::optional<Running> status();
  void sweep_stale();
  std::optional<DnsState> last_dns();
  std::optional<std::string> dns_via();
  // The whole takeover record, taken at one moment.
  DnsTakeover dns_takeover();

  // Presence leases by connection identity.
  void take_lease(std::uintptr_t connection);
  bool release_lease(std::uintptr_t connection);
  std::size_t lease_count();
  void log_restore(std::string_view label, const std::vector<std::string>& lines);

  // Request bookkeeping for the idle watchdog.
  void touch_request();
  std::chrono::steady_clock::duration since_last_request();

  // Requests being handled now; the idle watchdog never ends the helper while one is.
  void request_began() { m_in_flight.fetch_add(1); }
  void request_ended() { m_in_flight.fetch_sub(1); }
  std::uint64_t requests_in_flight() const { return m_in_flight.load(); }

  // Held for the whole of a start; whoever must not overlap a start takes it too.
  std::mutex& start_lock() { return m_start_lock; }
  // How many starts have begun: a waiter that saw one number knows from another that a start
  // came in between.
  std::uint64_t start_count() const { return m_start_count.load(); }
  // Cancels a start under way at its next check; the next start clears it.
  void request_stop() { m_stop_requested.store(true); }
  // Set when the last presence lease ended and its grace runs; cleared by a new lease or the
  // end of the grace.
  void set_lease_lost(bool lost) { m_lease_lost.store(lost); }
  bool lease_lost() const { return m_lease_lost.load(); }

  // The helper's own executable, for locating the bundle.
  base::Result<std::filesystem::path> exe_path() const { return m_env.exe_path(); }
  const SupervisorEnv& env() const { return m_env; }

 private:
  protocol::Result<std::filesystem::path> stage_runtime(const std::filesystem::path& bundle_core);

  // The phases of `start`, in order; each notes its time as "start 阶段 <phase>=…ms".
  protocol::Result<void> start_trust_chain(uid_t uid);
  protocol::Result<std::filesystem::path> start_runtime(uid_t uid);
  protocol::Result<void> start_rules_wait(const std::string& config, uid_t uid);
  void start_stop_old(const std::filesystem::path& runtime, uid_t uid);
  protocol::Result<StartPlan> start_prepare(const std::string& config, uid_t uid);
  protocol::Result<void> start_check(const std::filesystem::path& runtime, uid_t uid);
  protocol::Result<void> start_take_over(uid_t uid);
  protocol::Result<base::Child> start_spawn(const std::filesystem::path& runtime, uid_t uid);
  protocol::Result<DnsState> start_dns(const base::json& gated, pid_t pid, uid_t uid);
  void note_utun_leftovers();
  void recheck_dns(const DnsTakeover& checked);

  friend struct testing::SupervisorPeer;

  SupervisorEnv m_env;  // set at construction, read-only after

  // Lock order. Locks held together are taken in this order, never against it:
  //   m_start_lock, m_staging_mutex, m_child_mutex, m_running_mutex, m_user_logs_mutex,
  //   then m_backlog_mutex or m_log_uid_mutex (never both).
  // The other mutexes are leaves: each may be taken under any of these, and nothing is taken
  // while one is held. The atomics need no lock.

  std::mutex m_start_lock;  // held for the whole of `start`; guards no member of its own
  std::atomic<std::uint64_t> m_start_count{0};
  std::atomic<std::uint64_t> m_in_flight{0};
  std::atomic<bool> m_stop_requested{false};
  std::atomic<bool> m_lease_lost{false};

  // One staging at a time: the start-up prewarm and a start may both stage, and one would
  // otherwise find the other's half-made copy, take it for a bad one and delete it. Guards the
  // staged files, no member.
  std::mutex m_staging_mutex;
  std::mutex m_prewarmed_mutex;
  std::optional<Prewarmed> m_prewarmed;  // guarded by m_prewarmed_mutex

  std::mutex m_child_mutex;
  std::optional<base::Child> m_child;  // guarded by m_child_mutex
  // Stops that have taken a core out of m_child and wait for it to end; guarded by
  // m_child_mutex. A stop that finds no core waits until this is 0 (m_child_ended), so that
  // its return, and an exit after it, never comes while a core still runs.
  int m_children_ending = 0;
  std::condition_variable m_child_ended;
  std::mutex m_running_mutex;
  std::optional<Running> m_running;  // guarded by m_running_mutex
  std::mutex m_takeover_mutex;
  DnsTakeover m_takeover;  // guarded by m_takeover_mutex, read and written as one record
  std::mutex m_rules_mutex;
  RulesState m_rules;  // guarded by m_rules_mutex
  std::mutex m_leases_mutex;
  std::set<std::uintptr_t> m_leases;  // guarded by m_leases_mutex
  std::mutex m_last_request_mutex;
  base::Clock::SteadyTime m_last_request;  // guarded by m_last_request_mutex

  std::mutex m_user_logs_mutex;
  std::map<uid_t, std::shared_ptr<UserLogs>> m_user_logs;  // guarded by m_user_logs_mutex
  std::mutex m_backlog_mutex;
  // Notes from before any user's log was open; guarded by m_backlog_mutex.
  std::vector<std::string> m_backlog;
  std::mutex m_log_uid_mutex;
  std::optional<uid_t> m_log_uid;  // the user whose log takes notes; guarded by m_log_uid_mutex
};

// Free helpers of the start and stop paths.
protocol::Result<void> check_start_allowed(bool stop_requested,
                                           std::chrono::steady_clock::duration elapsed);
protocol::Result<base::Output> check_config(const std::filesystem::path& runtime,
                                            const std::filesystem::path& config,
                                            base::Clock& clock);
std::string describe_exit(const base::ExitStatus& status);
// Asks `child` to end (SIGTERM), kills it after five seconds; how it ended.
std::string end_child(base::Child& child, base::Clock& clock);
std::vector<std::string> diag_utun_interfaces(std::string_view ifconfig_output);
void prune_staged_runtimes(const std::filesystem::path& runtime_dir, std::string_view keep);
protocol::Result<void> verify_staged_runtime_seal(const std::filesystem::path& staged,
                                                  std::string_view digest);
protocol::Result<void> verify_staged_runtime_file(const std::filesystem::path& staged,
                                                  std::string_view digest);
// "anchor apple generic and identifier "X" and certificate leaf[subject.OU] = "T"".
std::string requirement_for(std::string_view identifier);

}  // namespace zorv_tun::helper::macos
