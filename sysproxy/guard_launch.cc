/*
 * Checks that the guard program and its plist are in place relative to the running executable,
 * clears out an older per-user job, registers the agent and restarts its job through launchctl.
 * ensure_running drives these steps in order and returns at the first failure with a text for the
 * user; the migration step returns nothing, so its failures reach only the log. The bundle checks
 * come first, so an older job stays in place when there is nothing to replace it with. No state is
 * kept between calls.
 */
#include "sysproxy/guard_launch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/exe_path.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "platform/privilege_agent.h"

namespace zorv_cli_lib::proxy::guard_launch {

namespace text = base::text;

namespace {

namespace agent = zorv_tun::privilege::agent;
using zorv_tun::privilege::HelperStatus;

constexpr std::string_view kTarget = "zorv_cli_lib::proxy::guard_launch";
constexpr std::string_view kLaunchctl = "/bin/launchctl";
constexpr std::string_view kPgrep = "/usr/bin/pgrep";

constexpr std::string_view kApprovalPending =
    "代理崩溃恢复还在等系统批准；在「系统设置 › 登录项与扩展」里允许 zorv-cli";
constexpr std::string_view kExeUnreadable = "读取当前可执行文件失败：{}";
constexpr std::string_view kExeNoParent = "当前可执行文件没有父目录";
constexpr std::string_view kNoGuardProgram =
    "包里没有看门狗二进制（{}）；崩溃后的代理只能等下次启动恢复";
constexpr std::string_view kNoGuardPlist =
    "包里没有看门狗 plist（{}）；不迁移旧任务，崩溃后的代理只能等下次启动恢复";
constexpr std::string_view kRegisterFailed = "代理看门狗注册失败：{}";
constexpr std::string_view kKickstartNotRun = "执行 launchctl kickstart -k 失败：{}";
constexpr std::string_view kKickstartFailed = "launchctl kickstart -k 未成功：{}";
constexpr std::string_view kStillUnavailable = "代理看门狗注册后仍不可用（{}）";

constexpr std::string_view kLogMigrated = "已迁移旧版代理看门狗任务（{}）";
constexpr std::string_view kLogLegacyDeleteFailed = "删除旧版看门狗 plist 失败（{}）：{}";
constexpr std::string_view kLogLegacyUnloaded = "旧版看门狗任务仍在 launchd 中，已卸载";

constexpr int kMigrationTries = 20;
constexpr auto kMigrationPause = std::chrono::milliseconds(50);

// For messages only: the conversion is lossy, so the text may not name the same file again.
std::string shown(const std::filesystem::path& path) {
  return base::lossy_utf8(base::sandbox::mac_path(path).string());
}

// For uid 501 this is gui/501/com.zorv.cli.proxyguard. Unloading and kick-starting both use it, so
// they address the same job.
std::string job_target() { return fmt::format("gui/{}/{}", ::getuid(), kLabel); }

// An error means that the tool could not be run. A tool that ran and failed still gives an Output,
// so the caller must check its status too.
base::Result<base::Output> run_tool(std::string_view tool, std::vector<std::string> args) {
  base::Command command;
  command.argv.push_back(base::sandbox::system_path(tool).string());
  command.argv.insert(command.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  return base::run(command);
}

// With errno 0 strerror would describe success, so the error's own message is used.
std::string system_text(const base::Error& error) {
  return error.sys_errno != 0 ? std::string(std::strerror(error.sys_errno)) : error.message;
}

// The error_code form does not throw: a path that cannot be examined counts as no file.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Another guard instance is still running (pgrep found one).
bool guard_process_found() {
  // -f matches the whole command line, not just the process name. A pgrep that cannot be run also
  // counts as "not found", so it cannot hold up the migration.
  auto out = run_tool(kPgrep, {"-f", std::string(kGuardProgram)});
  return out && out->status.success();
}

void migrate_legacy(const std::filesystem::path& home, base::Clock& clock) {
  const auto legacy = home / "Library" / "LaunchAgents" / fmt::format("{}.plist", kLabel);
  const bool legacy_exists = regular_file_at(legacy);
  const HelperStatus status = agent::status(kPlistName);
  const bool loaded = agent::is_loaded(kPlistName);
  // Loaded in launchd but unknown to the registration: the job came from an older install. A
  // loaded job with status kEnabled and no old plist is left running.
  const bool stray_job =
      loaded && (status == HelperStatus::kNotRegistered || status == HelperStatus::kNotFound);
  if (!legacy_exists && !stray_job) return;

  (void)run_tool(kLaunchctl, {"bootout", job_target()});
  // The job or its process may outlive the bootout call. At most 20 pauses of 50 ms, one second
  // plus the tool runs; when they are used up, the migration goes on regardless.
  for (int attempt = 0; attempt < kMigrationTries; ++attempt) {
    if (!agent::is_loaded(kPlistName) && !guard_process_found()) break;
    clock.sleep_for(kMigrationPause);
  }

  if (legacy_exists) {
    std::error_code ec;
    std::filesystem::remove(legacy, ec);
    if (ec) {
      base::log::warn(kTarget, kLogLegacyDeleteFailed, legacy.string(), ec.message());
    } else {
      base::log::info(kTarget, kLogMigrated, legacy.string());
    }
  } else {
    base::log::info(kTarget, "{}", kLogLegacyUnloaded);
  }
}

}  // namespace

std::string_view approval_pending() { return kApprovalPending; }

base::Result<void, std::string> ensure_running(base::Clock& clock) {
  auto exe = current_exe();
  if (!exe) return base::fail(fmt::format(kExeUnreadable, system_text(exe.error())));
  if (!exe->has_parent_path()) return base::fail(std::string(kExeNoParent));
  const auto dir = exe->parent_path();

  const auto program = dir / kGuardProgram;
  if (!regular_file_at(program)) {
    return base::fail(fmt::format(kNoGuardProgram, shown(program)));
  }
  // For X.app/Contents/MacOS/app this is X.app/Contents. For the relative path bin/app it is
  // empty, and the plist is then looked up by its bare name.
  const auto contents = dir.parent_path();
  const auto plist = contents.empty() ? std::filesystem::path(kPlistName)
                                      : contents / "Library" / "LaunchAgents" / kPlistName;
  if (!regular_file_at(plist)) {
    return base::fail(fmt::format(kNoGuardPlist, shown(plist)));
  }

  // Has to come before the registration: bootout names the same job that is started below and
  // would unload the new one. Without HOME the whole migration is skipped.
  if (const char* home = std::getenv("HOME"); home != nullptr) migrate_legacy(home, clock);

  auto registered = agent::ensure_registered_loaded(kPlistName, clock);
  if (!registered) return base::fail(fmt::format(kRegisterFailed, registered.error()));
  switch (*registered) {
    case HelperStatus::kRequiresApproval:
      return base::fail(std::string(kApprovalPending));
    case HelperStatus::kEnabled: {
      // -k ends a running instance first, so a guard that was already running is replaced by a
      // fresh one.
      auto out = run_tool(kLaunchctl, {"kickstart", "-k", job_target()});
      if (!out) return base::fail(fmt::format(kKickstartNotRun, system_text(out.error())));
      if (!out->status.success()) {
        return base::fail(fmt::format(kKickstartFailed, text::trim(base::lossy_utf8(out->err))));
      }
      return {};
    }
    default:
      return base::fail(
          fmt::format(kStillUnavailable, zorv_tun::privilege::status_name(*registered)));
  }
}

}  // namespace zorv_cli_lib::proxy::guard_launch
