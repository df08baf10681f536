/*
 * Brings a launch agent from unregistered to loaded, using two separate sources: the
 * service-management interface says whether it is registered, and `launchctl print` says whether
 * launchd has its job. The two can disagree, so ensure_registered_loaded registers, polls launchd,
 * and on a miss unregisters, registers and polls once more. Raw status numbers are turned into
 * HelperStatus here, and failures come back as texts.
 */
#include "platform/privilege_agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "platform/service_management.h"

namespace zorv_tun::privilege::agent {

namespace {

namespace sm = platform::service_management;

constexpr std::string_view kTarget = "zorv_tun::privilege::agent";
constexpr std::string_view kLaunchctl = "/bin/launchctl";

constexpr std::string_view kUnsupported = "这台 macOS 不支持 SMAppService";
constexpr std::string_view kStatusUnusable = "SMAppService 注册状态不可用";
constexpr std::string_view kStillMissing = "重新注册后 launchd 里仍然没有这个任务";
constexpr std::string_view kLogRepairUnregisterFailed =
    "修复 LaunchAgent 注册时注销失败（继续注册）：{}";

// A pause comes before each check but the first, so a round sleeps at most 9 x 100 ms = 900 ms,
// and two rounds 1.8 s, besides the launchctl runs.
constexpr int kLoadChecks = 10;
constexpr auto kLoadPause = std::chrono::milliseconds(100);

HelperStatus map_status(int raw) {
  switch (raw) {
    case 0:
      return HelperStatus::kNotRegistered;
    case 1:
      return HelperStatus::kEnabled;
    case 2:
      return HelperStatus::kRequiresApproval;
    case 3:
      return HelperStatus::kNotFound;
    default:
      return HelperStatus::kUnsupported;
  }
}

bool wait_for_job(std::string_view plist_name, base::Clock& clock) {
  for (int check = 0; check < kLoadChecks; ++check) {
    // The first check does not sleep, so a job that is already loaded returns without touching the
    // clock.
    if (check > 0) clock.sleep_for(kLoadPause);
    if (is_loaded(plist_name)) return true;
  }
  return false;
}

}  // namespace

std::string label_of(std::string_view plist_name) {
  constexpr std::string_view kSuffix = ".plist";
  if (plist_name.ends_with(kSuffix)) plist_name.remove_suffix(kSuffix.size());
  return std::string(plist_name);
}

HelperStatus status(std::string_view plist_name) {
  if (!sm::available()) return HelperStatus::kUnsupported;
  return map_status(sm::agent_status(plist_name));
}

AgentResult<HelperStatus> ensure_registered(std::string_view plist_name) {
  if (!sm::available()) return base::fail(std::string(kUnsupported));
  const int raw = sm::agent_status(plist_name);
  // A registration awaiting approval counts as registered and is not made again.
  if (raw == sm::kEnabled || raw == sm::kRequiresApproval) {
    return map_status(sm::agent_status(plist_name));
  }
  // kNotFound goes on to registration, whose own error text then reaches the caller; only numbers
  // outside the four known ones, such as 7, stop here.
  if (raw != sm::kNotRegistered && raw != sm::kNotFound) {
    return base::fail(std::string(kStatusUnusable));
  }
  TRY_VOID(sm::register_agent(plist_name));
  // Registration may end enabled or awaiting approval, so the status is asked again and not
  // assumed.
  return map_status(sm::agent_status(plist_name));
}

AgentResult<HelperStatus> ensure_registered_loaded(std::string_view plist_name,
                                                   base::Clock& clock) {
  HelperStatus first = TRY(ensure_registered(plist_name));
  // Only an enabled agent is expected in launchd; polling for one that awaits approval would just
  // use up the round.
  if (first != HelperStatus::kEnabled) return first;
  if (wait_for_job(plist_name, clock)) return HelperStatus::kEnabled;

  // A failure here is only logged. If the agent is still enabled, the next ensure_registered
  // returns at once without registering, and the second round of checks decides.
  if (auto removed = unregister(plist_name); !removed) {
    base::log::warn(kTarget, kLogRepairUnregisterFailed, removed.error());
  }
  HelperStatus second = TRY(ensure_registered(plist_name));
  if (second != HelperStatus::kEnabled) return second;
  if (wait_for_job(plist_name, clock)) return HelperStatus::kEnabled;
  return base::fail(std::string(kStillMissing));
}

AgentResult<void> unregister(std::string_view plist_name) {
  // Nothing to remove counts as success, so this can be called repeatedly.
  if (!sm::available()) return {};
  const int raw = sm::agent_status(plist_name);
  if (raw == sm::kNotRegistered || raw == sm::kNotFound) return {};
  return sm::unregister_agent(plist_name);
}

bool is_loaded(std::string_view plist_name) { return job_loaded(label_of(plist_name)); }

bool job_loaded(std::string_view label) {
  base::Command command;
  command.argv = {base::sandbox::system_path(kLaunchctl).string(), "print",
                  fmt::format("gui/{}/{}", ::getuid(), label)};
  auto out = base::run(command);
  // A launchctl that could not be run counts as not loaded, the same as one that exits with
  // failure.
  return out && out->status.success();
}

}  // namespace zorv_tun::privilege::agent
