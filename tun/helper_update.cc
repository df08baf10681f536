/*
 * Keeps the running privileged helper at the build shipped beside the app and holds a presence
 * lease on it. A background thread first obtains the lease, then periodically compares the code
 * hash of the helper file with that of the helper that answers; if they differ, it waits for the
 * tunnel to stay down and requests a restart. The check before a connection goes through the same
 * `info()`, `restart_with()` and `after_restart_sent()`, but does not wait and may ask for
 * administrator rights. Both record failures in `m_flags`, which `info()` reads back. The lease
 * and flag mutexes are never held across a backend request.
 */
#include "tun/helper_update.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "base/log.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text_util.h"
#include "platform/codesign.h"
#include "tun/identity.h"
#include "tun/privilege.h"

namespace zorv_tun::helper_update {
namespace {

using backend::TunErrorCode;
namespace cs = platform::codesign;

constexpr std::string_view kTarget = "zorv_tun::helper_update";

constexpr std::string_view kLeaseUnavailableLog = "presence 租约暂时不可用：{}";
constexpr std::string_view kLeaseRenewUnavailableLog = "presence 续租暂时不可用：{}";
constexpr std::string_view kLeaseEstablishedLog = "presence 租约已建立";
constexpr std::string_view kFileCheckFailedLog = "helper 文件校验未通过（{}）：{}";
constexpr std::string_view kStatusUnavailableLog = "helper status 不可用：{}";
constexpr std::string_view kUnknownHashLog =
    "无法确认运行中 helper 的 cdhash（pid={}），按需要更新处理";
constexpr std::string_view kTunUnknownLog = "无法确认 TUN 运行状态，跳过本轮 helper 换新";
constexpr std::string_view kWaitDownLog = "helper 需要升级，TUN 正在运行；等断开 5 秒后执行";
constexpr std::string_view kWaitUnknownLog = "等待断开时无法确认 TUN 状态，按仍在运行处理";
constexpr std::string_view kWaitGaveUpLog =
    "等待断开时持续 {} 秒无法确认 TUN 状态，放弃本轮 helper 换新";
constexpr std::string_view kOutcomeLog =
    "helper 自助升级 ok={} restarted={} needs_admin={} busy={}";
constexpr std::string_view kOldHelperLog = "旧 helper 不认识 restart：{}";
constexpr std::string_view kAdminLaterLog =
    "后台组件待更新，需要管理员授权；等用户连接全部流量时再请求";
constexpr std::string_view kBusyLog = "restart 被正在进行的 start 拒绝，按 busy 处理，稍后重试";
constexpr std::string_view kRestartFailedLog = "helper restart 失败（不走管理员授权）：{}";
constexpr std::string_view kUnavailableLog = "后台组件不可用：{}（detail={}）";
constexpr std::string_view kGuestFailedLog =
    "读取运行中 helper 的代码签名失败 pid={} status={} null={}";
constexpr std::string_view kGuestMismatchLog = "运行中 helper 的签名对不上 identifier={} team={}";
constexpr std::string_view kOsascriptFailedLog = "调用 osascript 失败：{}";
constexpr std::string_view kAdminCancelledLog =
    "管理员授权被用户取消（-128），本次不自动重试；界面可重试授权";
constexpr std::string_view kAdminDoneLog = "管理员重启 helper 结束 exit={}";

// The texts ending in `Msg` reach the caller, in a refusal or as the pending error, while those
// ending in `Log` go only to the log.
constexpr std::string_view kNotStartedMsg =
    "后台组件换新后没有启动起来，暂时不能接管全部流量。代理模式与直连仍可用。";
constexpr std::string_view kAdminCancelledMsg =
    "这次没有授权换新后台组件，可以再试一次。代理模式与直连仍可用。";
constexpr std::string_view kDevUnbundledMsg =
    "当前是未打包的调试进程，系统不认这个后台助手；请用 bash scripts/dev/tun-dev.sh 启动打包后的 "
    "Zorv.app。代理模式与直连仍可用。";
constexpr std::string_view kBusyMsg = "后台组件正在准备，请稍后再试。代理模式与直连仍可用。";
constexpr std::string_view kNotRenewedMsg =
    "后台组件没能换新，暂时不能接管全部流量。代理模式与直连仍可用。";
constexpr std::string_view kFileInvalidMsg =
    "后台组件文件不可用（验签未通过），请重新安装 Zorv。代理模式与直连仍可用。";
constexpr std::string_view kLeaseUnavailableMsg =
    "无法建立后台组件会话租约，暂时不能接管全部流量。代理模式与直连仍可用。";
constexpr std::string_view kAdminPrompt =
    "Zorv 更新后台组件，它负责让「全部流量」走 "
    "VPN。不是新权限，只用于这个功能，这次之后不再需要手动授权；代理模式不需要授权。";

// The first try comes at once, so three tries mean at most two pauses. Later passes renew the
// lease anyway, so giving up here is not final.
constexpr int kPresenceTries = 3;

updater::RefreshRefusal refuse(std::string_view message, std::string_view code) {
  return updater::RefreshRefusal{std::string(message), std::string(code)};
}

}  // namespace

// An empty hash matches nothing, not even another empty one, so a hash that could not be read
// never makes a helper look current. Letter case and surrounding blanks do not count: " AB12"
// equals "ab12".
bool cdhash_eq(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  a = base::text::trim(a);
  b = base::text::trim(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because `std::tolower` is undefined for negative values, which a plain
    // `char` may hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Folds the tunnel codes into the few texts used in refusals. Four different helper problems
// become "helper_missing", and codes not listed, such as `kTimeout`, end up as "tun_start_failed".
std::string_view code_text(TunErrorCode code) {
  switch (code) {
    case TunErrorCode::kTunDenied:
      return "tun_denied";
    case TunErrorCode::kHelperMissing:
    case TunErrorCode::kHelperInstallFailed:
    case TunErrorCode::kHelperUnavailable:
    case TunErrorCode::kPeerUnverified:
      return "helper_missing";
    case TunErrorCode::kUnsupportedPlatform:
      return "unsupported_platform";
    case TunErrorCode::kCancelled:
      return "cancelled";
    default:
      return "tun_start_failed";
  }
}

namespace macos {

// Returns the code hash only for a file that passed every check; otherwise the reason, as text for
// the log. The cheap file checks come first, so a missing or plainly wrong file never reaches the
// signature calls.
base::Result<std::string, std::string> helper_file_build(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::fail(
        fmt::format("读不到文件：{}", std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISREG(st.st_mode)) return base::fail(std::string("不是普通文件"));
  // One execute bit for owner, group or others is enough: 0755 passes, 0644 gives 0 and fails.
  if ((st.st_mode & 0111) == 0) return base::fail(std::string("没有可执行权限"));
  const std::string text =
      cs::requirement_text(identity::helper_binary_name(), identity::team_id());
  auto requirement = cs::parse_requirement(text);
  if (!requirement) {
    return base::fail(fmt::format("签名要求字符串无效（OSStatus {}）", requirement.error()));
  }
  // Read only to tell a file without a readable signature from one whose signature is wrong. The
  // hash comes from the check below.
  auto info = cs::static_code_info(path);
  if (!info) {
    if (info.error() == cs::kErrSecCSStaticCodeNotFound || info.error() == cs::kErrSecCSUnsigned) {
      return base::fail(fmt::format("读不到代码签名（OSStatus {}）", info.error()));
    }
    return base::fail(fmt::format("签名不满足我们的要求（OSStatus {}）", info.error()));
  }
  auto checked = cs::check_static_code(path, *requirement);
  if (!checked)
    return base::fail(fmt::format("签名不满足我们的要求（OSStatus {}）", checked.error()));
  // An empty hash would never match in `cdhash_eq` and would leave the helper stale for ever, so
  // it counts as a bad file instead.
  if (checked->unique.empty()) return base::fail(std::string("取不到 cdhash"));
  return checked->unique;
}

// The hash is given out only if identifier and team are ours, because the pid may by now belong to
// another program.
std::optional<std::string> running_helper_build(pid_t pid) {
  auto info = cs::guest_code_info(pid);
  if (!info) {
    base::log::warn(kTarget, kGuestFailedLog, pid, info.error(), true);
    return std::nullopt;
  }
  if (info->identifier != identity::helper_binary_name() || info->team_id != identity::team_id()) {
    base::log::warn(kTarget, kGuestMismatchLog, info->identifier, info->team_id);
    return std::nullopt;
  }
  return info->unique;
}

// Makes an AppleScript string literal: the text a"b becomes "a\"b". Working byte by byte does not
// harm UTF-8, whose multi-byte characters contain neither a quote nor a backslash byte.
std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Restarts the helper job through launchd with administrator rights; `kickstart -k` ends the
// running process first. It blocks until the user has answered the dialog. True means only that
// the command succeeded, not that the new helper is up, which `after_restart_sent()` has to find
// out.
bool run_admin_restart() {
  const std::string script = fmt::format(
      "do shell script \"/bin/launchctl kickstart -k system/{}\" with prompt {} with "
      "administrator privileges",
      identity::installed().mach_service_name, applescript_quote(kAdminPrompt));
  base::Command command;
  command.argv = {base::sandbox::system_path("/usr/bin/osascript").string(), "-e", script};
  auto output = base::run(command);
  if (!output) {
    base::log::warn(kTarget, kOsascriptFailedLog, output.error().message);
    return false;
  }
  // -128 is AppleScript's error number for a cancelled dialog. It only selects the log line; the
  // result follows the exit status.
  if (output->err.find("-128") != std::string::npos ||
      output->err.find("User canceled") != std::string::npos) {
    base::log::info(kTarget, "{}", kAdminCancelledLog);
  } else {
    base::log::info(kTarget, kAdminDoneLog, output->status.code.value_or(-1));
  }
  return output->status.success();
}

}  // namespace macos

HelperUpdater::HelperUpdater(std::shared_ptr<backend::TunBackend> backend)
    : HelperUpdater(std::move(backend), Options{}) {}

HelperUpdater::HelperUpdater(std::shared_ptr<backend::TunBackend> backend, Options options)
    : m_backend(std::move(backend)), m_options(std::move(options)) {
  // Settled once at construction; the option overrides the detection.
  m_in_app_bundle = m_options.in_app_bundle.value_or(privilege::smappservice::runs_in_app_bundle());
}

// The thread uses this object through a plain pointer, so it must have ended before the members
// go. The stop request cuts the waits that take a stop token, but a backend request in progress,
// or the polling after a restart, is waited out.
HelperUpdater::~HelperUpdater() {
  if (m_thread.joinable()) {
    m_thread.request_stop();
    m_thread.join();
  }
}

// The thread captures a plain pointer, not the `shared_ptr`. A shared one would keep the updater
// alive for ever, as only its destructor stops the thread.
void HelperUpdater::spawn_background(const std::shared_ptr<HelperUpdater>& updater) {
  HelperUpdater* self = updater.get();
  self->m_thread = std::jthread([self](const std::stop_token& stop) { self->background(stop); });
}

// `sleep_for` returns false once a stop is requested, and that ends the thread. The first update
// check follows the lease tries without a pause.
void HelperUpdater::background(const std::stop_token& stop) {
  for (int attempt = 0; attempt < kPresenceTries && !stop.stop_requested(); ++attempt) {
    if (attempt > 0 && !m_options.clock->sleep_for(m_options.presence_retry, stop)) return;
    ensure_presence();
    if (has_presence()) break;
  }
  while (!stop.stop_requested()) {
    check_and_upgrade();
    if (!m_options.clock->sleep_for(m_options.check_period, stop)) return;
  }
}

// `m_presence_mutex` is held across the request, so that two callers cannot both acquire a first
// lease. `m_lease_mutex` is taken only briefly, so `has_presence()` never waits for the helper.
void HelperUpdater::ensure_presence() {
  std::lock_guard presence(m_presence_mutex);
  {
    std::lock_guard lock(m_lease_mutex);
    if (m_lease) return;
  }
  auto lease = m_backend->acquire_lease();
  if (!lease) {
    base::log::debug(kTarget, kLeaseUnavailableLog, lease.error().message);
    return;
  }
  // Declared outside the locked block, so a replaced lease would be destroyed only after
  // `m_lease_mutex` is released.
  std::optional<xpc::Lease> other;
  {
    std::lock_guard lock(m_lease_mutex);
    other = std::exchange(m_lease, std::move(*lease));
  }
  base::log::info(kTarget, "{}", kLeaseEstablishedLog);
}

bool HelperUpdater::has_presence() {
  std::lock_guard lock(m_lease_mutex);
  return m_lease.has_value();
}

// Asks for a new lease even if one is held. On failure the old lease stays in place and the result
// is false.
bool HelperUpdater::renew_presence() {
  std::lock_guard presence(m_presence_mutex);
  auto lease = m_backend->acquire_lease();
  if (!lease) {
    base::log::debug(kTarget, kLeaseRenewUnavailableLog, lease.error().message);
    return false;
  }
  std::optional<xpc::Lease> old;
  {
    std::lock_guard lock(m_lease_mutex);
    old = std::exchange(m_lease, std::move(*lease));
  }
  // The new lease is in place before the old one ends, so the helper never sees none.
  const bool had_old = old.has_value();
  old.reset();
  // Logged only when there was no lease before, or each periodic renewal would write this line.
  if (!had_old) base::log::info(kTarget, "{}", kLeaseEstablishedLog);
  return true;
}

std::optional<std::filesystem::path> HelperUpdater::expected_helper_path() {
  std::filesystem::path path;
  if (m_options.helper_path) {
    path = *m_options.helper_path;
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    path = exe.parent_path() / identity::helper_binary_name();
  }
  std::error_code ec;
  // A missing file gives nothing, which `info()` reports as state 4.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// Hands out a copy, so callers can look at the flags without holding the lock.
Flags HelperUpdater::flags() {
  std::lock_guard lock(m_flags_mutex);
  return m_flags;
}

// Builds the picture that the other methods decide on. State 0 is a running helper with the hash
// of the file, 2 one with another or unknown hash, 1 a helper whose status cannot be read, 3 the
// same after a recorded failure, and 4 a helper file that is missing or did not pass its checks.
// It blocks on up to two backend requests and changes no flags.
HelperInfo HelperUpdater::info() {
  HelperInfo info;
  auto availability = m_backend->availability();
  // For display only: an availability error appears as unsupported and does not stop the rest.
  info.registration =
      privilege::status_name(availability ? *availability : privilege::HelperStatus::kUnsupported);
  const auto path = expected_helper_path();
  base::Result<std::string, std::string> bundle =
      path ? macos::helper_file_build(*path) : base::fail(std::string("找不到文件"));
  if (!bundle) {
    if (path) {
      base::log::warn(kTarget, kFileCheckFailedLog, path->string(), bundle.error());
    }
    info.state = 4;
    info.needs_admin = true;
    return info;
  }
  info.bundle_hash = *bundle;
  const Flags flags = this->flags();
  auto status = m_backend->status();
  if (!status) {
    base::log::debug(kTarget, kStatusUnavailableLog, status.error().message);
    info.state = flags.failed ? 3 : 1;
    info.needs_admin = flags.admin_required || flags.failed;
    return info;
  }
  // The running helper is known by the code hash read through the connection that answered,
  // not by looking its pid up afterwards (a pid can be reused in between).
  std::optional<std::string> running = status->helper_code_hash;
  // Pid and hash must both be present. A helper that answers without them falls through to state
  // 2.
  if (status->helper_pid && running && cdhash_eq(*running, info.bundle_hash)) {
    info.state = 0;
    info.running_hash = running;
    return info;
  }
  // An unknown hash is logged but still treated as stale, since assuming it to be current could
  // leave an old helper running unnoticed.
  if (!running) {
    base::log::warn(kTarget, kUnknownHashLog, status->helper_pid.value_or(0));
  }
  info.running_hash = running;
  info.state = 2;
  info.stale = true;
  info.needs_admin = flags.admin_required || flags.failed;
  return info;
}

// GCC 12 at -O2 and above takes the time points inside `down_since` and `unknown_since` for
// uninitialised where they are read, although each read follows the assignment that engages
// the optional in the same pass: GCC's known false positive for values inside std::optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// One pass of the background check. It restarts the helper only while the tunnel is down, because
// a restart would cut the traffic of a running one.
void HelperUpdater::check_and_upgrade() {
  renew_presence();
  // The other states are left alone here: 0 needs nothing, 4 has no usable file to move to, and in
  // 1 and 3 the helper gave no status to compare.
  if (info().state != 2) return;
  auto status = m_backend->status();
  if (!status) {
    base::log::warn(kTarget, "{}", kTunUnknownLog);
    return;
  }
  if (status->running) {
    base::log::info(kTarget, "{}", kWaitDownLog);
    std::optional<base::Clock::SteadyTime> down_since;
    std::optional<base::Clock::SteadyTime> unknown_since;
    for (;;) {
      // The thread's own stop token lets destruction end this wait, which otherwise lasts as long
      // as the tunnel is up.
      if (!m_options.clock->sleep_for(m_options.down_poll, m_thread.get_stop_token())) return;
      const auto now = m_options.clock->now();
      auto poll = m_backend->status();
      if (!poll) {
        base::log::debug(kTarget, "{}", kWaitUnknownLog);
        // An unreadable poll counts as running, so the quiet period has to start over.
        down_since.reset();
        // Marks the first of an unbroken run of failed polls; one readable answer resets it.
        if (!unknown_since) unknown_since = now;
        // A helper that stays unreadable is not waited for for ever.
        if (now - *unknown_since >= m_options.down_unknown_limit) {
          base::log::warn(
              kTarget, kWaitGaveUpLog,
              std::chrono::duration_cast<std::chrono::seconds>(m_options.down_unknown_limit)
                  .count());
          return;
        }
        continue;
      }
      unknown_since.reset();
      if (poll->running) {
        down_since.reset();
        continue;
      }
      if (!down_since) down_since = now;
      // The tunnel must be seen down in every poll for longer than `down_quiet`, so a quick
      // reconnect is not interrupted. With a 1 s poll and a 5 s limit, first seen down at 0 s, the
      // poll at 5 s is not yet enough and the one at 6 s ends the wait.
      if (now - *down_since > m_options.down_quiet) break;
    }
    // The wait can be long, and the helper may have been replaced meanwhile, for instance by the
    // check before a connection.
    if (info().state == 0) return;
  }
  const RestartOutcome outcome = restart_with(info(), Interaction::kBackground);
  base::log::info(kTarget, kOutcomeLog, outcome.ok, outcome.restarted, outcome.needs_admin,
                  outcome.busy);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// `failed` stays set until a restart succeeds and turns an unreadable status into state 3.
// `pending_error` is meant for one report and is taken out by `ensure_current_for_connect()`.
void HelperUpdater::set_failed(std::string message, std::string code) {
  std::lock_guard lock(m_flags_mutex);
  m_flags.failed = true;
  m_flags.pending_error = std::make_pair(std::move(message), std::move(code));
}

void HelperUpdater::mark_admin_required() {
  std::lock_guard lock(m_flags_mutex);
  m_flags.admin_required = true;
}

// An accepted request does not prove that the new helper runs, so `info()` is polled until it
// reports state 0 or `restart_wait` is over. Each round sleeps first, as the old process may still
// be answering. `info()` itself blocks, so the total can exceed `restart_wait`.
RestartOutcome HelperUpdater::after_restart_sent(bool restarted) {
  bool current = false;
  const auto until = m_options.clock->now() + m_options.restart_wait;
  while (m_options.clock->now() < until) {
    m_options.clock->sleep_for(m_options.restart_poll);
    if (info().state == 0) {
      current = true;
      break;
    }
  }
  // The lease held so far dates from before the restart, so a new one is requested whatever the
  // outcome.
  renew_presence();
  {
    std::lock_guard lock(m_flags_mutex);
    // Success wipes every trace of earlier trouble except `admin_prompted`, so the administrator
    // dialog stays limited to one.
    if (current) {
      m_flags.failed = false;
      m_flags.pending_error.reset();
      m_flags.admin_required = false;
    } else {
      m_flags.failed = true;
      m_flags.pending_error = std::make_pair(std::string(kNotStartedMsg), "helper_start_failed");
    }
  }
  // The fields are ok, restarted, needs_admin and busy, in this order.
  return RestartOutcome{current, restarted, !current, false};
}

// Asks the helper to restart itself and falls back to the administrator dialog only if the helper
// does not know the request. `interaction` decides whether that dialog may appear.
RestartOutcome HelperUpdater::restart_with(const HelperInfo& info, Interaction interaction) {
  {
    std::lock_guard lock(m_flags_mutex);
    // Clears what an earlier attempt left, so an error found afterwards belongs to this one.
    m_flags.pending_error.reset();
  }
  if (info.state == 4) return RestartOutcome{false, false, true, false};
  // Only in states 0 and 2 did a helper answer, so only then is this a restart and not a first
  // start.
  const bool restarted = info.state == 0 || info.state == 2;
  auto sent = m_backend->restart();
  if (sent) return after_restart_sent(restarted);

  const backend::TunError& error = sent.error();
  const auto wire = error.wire_code();
  // `wire` is set only when the helper itself answered with an error. A local failure such as a
  // timeout matches neither comparison and ends in the general case below.
  if (wire == "bad_request") {
    base::log::warn(kTarget, kOldHelperLog, error.message);
    if (interaction == Interaction::kBackground) {
      base::log::info(kTarget, "{}", kAdminLaterLog);
      mark_admin_required();
      return RestartOutcome{false, false, true, false};
    }
    // The flag is claimed under the lock before the dialog opens, so two callers cannot both show
    // it. The dialog itself runs unlocked, as it may stay open for long. Nothing here resets the
    // flag, so an updater asks once in its lifetime.
    bool prompt = false;
    {
      std::lock_guard lock(m_flags_mutex);
      if (!m_flags.admin_prompted) {
        m_flags.admin_prompted = true;
        prompt = true;
      }
    }
    if (prompt && m_options.admin_restart && m_options.admin_restart()) {
      return after_restart_sent(restarted);
    }
    // Reached after a refusal, after a failed command, and also when the one dialog was already
    // used up earlier.
    mark_admin_required();
    set_failed(std::string(kAdminCancelledMsg), "helper_admin_cancelled");
    return RestartOutcome{false, false, true, false};
  }
  // The helper is in the middle of a start. No failure is recorded, so a later pass or connection
  // attempt simply tries again.
  if (wire == "precondition_failed") {
    base::log::info(kTarget, "{}", kBusyLog);
    return RestartOutcome{false, false, false, true};
  }
  base::log::warn(kTarget, kRestartFailedLog, error.message);
  set_failed(error.message, std::string(code_text(error.code)));
  return RestartOutcome{false, false, true, false};
}

// Run before a connection over the tunnel; an empty result means go ahead. The steps build on each
// other: the helper must be reachable before its build can be compared, and a restart is tried
// only if the comparison calls for it.
std::optional<updater::RefreshRefusal> HelperUpdater::ensure_current_for_connect() {
  bool bundled = false;
  {
    std::lock_guard lock(m_bundle_mutex);
    bundled = m_in_app_bundle;
  }
  if (!bundled) return refuse(kDevUnbundledMsg, "dev_unbundled");
  if (auto available = m_backend->ensure_available(); !available) {
    const backend::TunError& e = available.error();
    base::log::warn(kTarget, kUnavailableLog, e.message,
                    e.details ? e.details->dump() : std::string("null"));
    return refuse(e.message, code_text(e.code));
  }
  const HelperInfo current = info();
  switch (current.state) {
    case 0:
      // A current helper is not enough: without a fresh lease the connection is refused.
      if (!renew_presence()) return refuse(kLeaseUnavailableMsg, "helper_lease_unavailable");
      return std::nullopt;
    case 4:
      return refuse(kFileInvalidMsg, "helper_file_invalid");
    // States 1, 2 and 3 all lead to a restart. Unlike the background pass, this does not wait for
    // the tunnel to be down.
    default:
      break;
  }
  const RestartOutcome outcome = restart_with(info(), Interaction::kMayAskUser);
  if (outcome.ok) return std::nullopt;
  // Tested before the pending error, because a busy outcome records none and should ask the user
  // to wait instead of reporting a failure.
  if (outcome.busy) return refuse(kBusyMsg, "helper_busy");
  std::optional<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard lock(m_flags_mutex);
    // Taken out rather than copied, so the same error is not reported again for a later attempt.
    // `failed` stays set.
    pending = std::exchange(m_flags.pending_error, std::nullopt);
  }
  if (pending) return updater::RefreshRefusal{pending->first, pending->second};
  // Covers an outcome without a recorded error, such as a helper file that became unusable between
  // the two `info()` calls.
  return refuse(kNotRenewedMsg, "helper_start_failed");
}

}  // namespace zorv_tun::helper_update
