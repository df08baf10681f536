/*
 * Moves one update flow through its statuses, with `m_mutex` guarding the state and the slow work
 * done outside it. `check` claims the flow by leaving idle or error, asks the facility, and posts
 * `run_download` to the blocking pool. That job stores the package together with its update and
 * facility and sets ready; `install` takes all three and ends in restart_required, back in ready,
 * or in error. Because the lock is released during each wait, the status itself keeps a second
 * flow out. State changes come before the events that announce them.
 */
#include "app/shell/update.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/log.h"

namespace zorv_cli_lib::update {

namespace {

constexpr std::string_view kCheckStartLog = "应用更新：开始检查（manual={}）";
constexpr std::string_view kUpToDateLog = "应用更新：已是最新版本";
constexpr std::string_view kFoundLog = "应用更新：发现新版本 {}";
constexpr std::string_view kDownloadedLog = "应用更新：{} 下载完成（{} 字节）";
constexpr std::string_view kFailLog = "应用更新：{}：{}";
constexpr std::string_view kInstallStartLog = "应用更新：开始安装 {}";
constexpr std::string_view kInstalledLog = "应用更新：{} 已安装，等待用户重启";
constexpr std::string_view kInstallFailedLog = "应用更新：安装失败：{}";
constexpr std::string_view kAbortedLog = "应用更新：安装任务异常结束：{}";
constexpr std::string_view kEmitFailedLog = "应用更新：emit {} 失败：{}";

base::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? base::ordered_json(*value) : base::ordered_json(nullptr);
}

// What a facility call that threw something other than a std::exception reports.
constexpr std::string_view kUnknownFailure = "unknown failure";

// The start-up check's wait. Test builds only (the program refuses to run outside a sandbox):
// tests of the real program pass a time scale so that the 10 s end sooner; the constant stays.
std::chrono::milliseconds startup_delay() {
  // Kept in milliseconds so that a scaled wait can be shorter than a second: a scale of 100 turns
  // 10000 ms into 100 ms.
  std::chrono::milliseconds delay = kStartupDelay;
#ifdef ZORV_TEST_TIME_SCALE_ALLOWED
  if (const char* scale = std::getenv("ZORV_TEST_TIME_SCALE"); scale != nullptr) {
    const double factor = std::strtod(scale, nullptr);
    // Text that is not a number parses as 0 and falls outside the range, so it leaves the full
    // wait in place, as does any scale below 1.
    if (factor >= 1.0 && factor <= 10000.0) {
      delay =
          std::chrono::milliseconds(static_cast<long>(static_cast<double>(delay.count()) / factor));
    }
  }
#endif
  return delay;
}

}  // namespace

std::string_view to_text(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::kIdle:
      return "idle";
    case UpdateStatus::kChecking:
      return "checking";
    case UpdateStatus::kDownloading:
      return "downloading";
    case UpdateStatus::kReady:
      return "ready";
    case UpdateStatus::kInstalling:
      return "installing";
    case UpdateStatus::kRestartRequired:
      return "restart_required";
    case UpdateStatus::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // still warn about a status that was added but not named.
  return "error";
}

// The ordered JSON type keeps the keys in insertion order, and an absent value is written as null,
// so the set of keys is the same in each state.
base::ordered_json Snapshot::to_json() const {
  base::ordered_json out = base::ordered_json::object();
  out["status"] = to_text(status);
  out["currentVersion"] = current_version;
  out["version"] = optional_json(version);
  out["notes"] = optional_json(notes);
  out["size"] = size ? base::ordered_json(*size) : base::ordered_json(nullptr);
  out["percent"] = percent ? base::ordered_json(*percent) : base::ordered_json(nullptr);
  out["error"] = optional_json(error);
  return out;
}

// The constructor is private, so `make_shared` cannot reach it. The manager has to be owned by a
// shared pointer, because `check` and `spawn_startup_check` take shared and weak pointers to it.
std::shared_ptr<UpdateManager> UpdateManager::create(Deps deps) {
  return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(deps)));
}

UpdateManager::UpdateManager(Deps deps) : m_deps(std::move(deps)) {}

// A posted download owns a shared pointer to the manager, so this cannot run before that job lets
// go. The start-up wait holds only a weak pointer, and the stop request ends it here.
UpdateManager::~UpdateManager() { m_stop.request_stop(); }

// A stop request cannot be taken back: a download started later gets a token that is already
// stopped.
void UpdateManager::shutdown() { m_stop.request_stop(); }

Snapshot UpdateManager::snapshot() {
  std::lock_guard lock(m_mutex);
  return snapshot_locked();
}

// The caller holds `m_mutex`, which is not recursive, so code under the lock must use this and not
// `snapshot`. The values follow the field order of `Snapshot`.
Snapshot UpdateManager::snapshot_locked() const {
  return Snapshot{m_status, m_deps.current_version, m_version, m_notes, m_size, m_percent, m_error};
}

// The caller holds `m_mutex` and sets `m_status` and `m_error` itself under the same lock, since
// neither is touched here.
void UpdateManager::clear_flow_fields_locked() {
  m_version.reset();
  m_notes.reset();
  m_size.reset();
  m_percent.reset();
  m_bytes.reset();
  m_pending.reset();
  m_facility.reset();
}

void UpdateManager::set_idle() {
  std::lock_guard lock(m_mutex);
  m_status = UpdateStatus::kIdle;
  m_error.reset();
  clear_flow_fields_locked();
}

// Call it without `m_mutex`, so that a receiver may ask for a snapshot at once. A failed emission
// is only logged; the state change it reports stands.
void UpdateManager::emit(std::string_view name, const base::ordered_json& payload) {
  if (!m_deps.emit) return;
  if (auto sent = m_deps.emit(name, payload); !sent) {
    base::log::warn(kTarget, kEmitFailedLog, name, sent.error().message);
  }
}

// Both outcomes, error and idle, are statuses from which `check` starts again, and both drop
// whatever the failed flow had stored.
void UpdateManager::fail(std::string_view code, const std::string& error, bool manual) {
  base::log::warn(kTarget, kFailLog, code, error);
  {
    std::lock_guard lock(m_mutex);
    clear_flow_fields_locked();
    if (manual) {
      m_status = UpdateStatus::kError;
      m_error = error;
    } else {
      // A failed automatic check stays silent.
      m_status = UpdateStatus::kIdle;
      m_error.reset();
    }
  }
  if (manual) emit(kFailedEvent, base::ordered_json{{"code", code}, {"message", error}});
}

// Frees the package but keeps the notes, size and percent for the snapshot. No method leaves this
// status again, so the flow ends here until the process restarts.
void UpdateManager::mark_restart_required(const std::string& version) {
  {
    std::lock_guard lock(m_mutex);
    m_status = UpdateStatus::kRestartRequired;
    m_version = version;
    m_bytes.reset();
    m_pending.reset();
    m_facility.reset();
    m_error.reset();
  }
  emit(kRestartRequiredEvent, base::ordered_json{{"version", version}});
}

Snapshot UpdateManager::check(bool manual) {
  {
    std::lock_guard lock(m_mutex);
    // A check never interrupts a flow under way, and a restart_required state is final.
    if (m_status != UpdateStatus::kIdle && m_status != UpdateStatus::kError) {
      return snapshot_locked();
    }
    // Set under the same lock as the test above, so of two simultaneous calls only one goes on and
    // the other gets the current snapshot.
    m_status = UpdateStatus::kChecking;
    m_error.reset();
    clear_flow_fields_locked();
  }
  base::log::info(kTarget, kCheckStartLog, manual);

  auto facility = m_deps.updater();
  if (!facility) {
    fail(kCheckFailed, facility.error(), manual);
    return snapshot();
  }
  std::shared_ptr<updater::Updater> updater = std::move(*facility);
  auto checked =
      m_deps.runtime->run_blocking([updater] { return updater->check(); }, kUnknownFailure);
  // Two layers can fail: the outer result when the call threw, the inner one when the facility
  // returned an error. Both give a text for `fail`.
  if (!checked || !*checked) {
    fail(kCheckFailed, checked ? checked->error() : checked.error(), manual);
    return snapshot();
  }
  std::optional<updater::Update> found = std::move(**checked);
  if (!found) {
    base::log::info(kTarget, "{}", kUpToDateLog);
    set_idle();
    return snapshot();
  }
  updater::Update update = std::move(*found);
  Snapshot answer;
  {
    std::lock_guard lock(m_mutex);
    m_status = UpdateStatus::kDownloading;
    m_version = update.version;
    m_notes = update.notes;
    m_size.reset();
    m_percent.reset();
    m_bytes.reset();
    m_pending = update;
    m_facility = updater;
    // Taken before the job is posted, so the answer says downloading with null size and percent
    // even if the download ends at once.
    answer = snapshot_locked();
  }
  base::log::info(kTarget, kFoundLog, update.version);
  // The job owns the manager through `self` for the whole download. The update and facility are
  // moved in, which is why the version is logged and the copies for the state are made first.
  m_deps.runtime->blocking().post(
      [self = shared_from_this(), updater = std::move(updater), update = std::move(update),
       manual]() mutable { self->run_download(std::move(updater), std::move(update), manual); });
  return answer;
}

void UpdateManager::run_download(std::shared_ptr<updater::Updater> facility, updater::Update update,
                                 bool manual) {
  base::Clock& clock = m_deps.runtime->clock();
  std::uint64_t downloaded = 0;
  std::optional<base::Clock::SteadyTime> last_emit;
  // Captures locals by reference, so the facility may call it only while `download` is running.
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    downloaded += chunk;
    const auto now = clock.now();
    // The first chunk always passes. With chunks at 0, 40, 90 and 130 ms, events go out at 0 and
    // 130; the bytes of the skipped ones were already added above.
    if (last_emit && now - *last_emit < kProgressInterval) return;
    last_emit = now;
    if (total) {
      // Rounds down and stops at 100: 1999 of 4000 bytes gives 49. A declared length of zero
      // reports 0 instead of dividing by it.
      const double percent = *total == 0
                                 ? 0.0
                                 : std::floor(static_cast<double>(std::min(downloaded, *total)) /
                                              static_cast<double>(*total) * 100.0);
      {
        std::lock_guard lock(m_mutex);
        m_size = *total;
        m_percent = percent;
      }
      emit(kProgressEvent, base::ordered_json{{"percent", percent}});
    } else {
      {
        std::lock_guard lock(m_mutex);
        m_percent.reset();
      }
      emit(kProgressEvent, base::ordered_json{{"percent", nullptr}});
    }
  };
  // This runs on the blocking pool already: the call is made here, its exception caught alike.
  auto package = base::result_of(
      [&] { return facility->download(update, on_chunk, m_stop.get_token()); }, kUnknownFailure);
  if (!package || !*package) {
    fail(kDownloadFailed, package ? package->error() : package.error(), manual);
    return;
  }
  // Read before the package is moved into `m_bytes` below; the log line and the event still need
  // it.
  const std::uint64_t size = (*package)->size();
  {
    std::lock_guard lock(m_mutex);
    m_status = UpdateStatus::kReady;
    m_version = update.version;
    m_notes = update.notes;
    m_size = size;
    // Set outright, because the last chunk may have fallen inside the interval and gone
    // unreported.
    m_percent = 100.0;
    m_error.reset();
    m_bytes = std::move(**package);
    m_pending = update;
    m_facility = std::move(facility);
  }
  base::log::info(kTarget, kDownloadedLog, update.version, size);
  emit(kReadyEvent,
       base::ordered_json{
           {"version", update.version}, {"notes", optional_json(update.notes)}, {"size", size}});
}

base::Result<void, std::string> UpdateManager::install() {
  std::optional<updater::Update> pending;
  std::shared_ptr<updater::Updater> facility;
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(m_mutex);
    if (m_status != UpdateStatus::kReady) return base::fail(std::string(kNotReady));
    // Claims the package as `check` claims a flow: a second call meanwhile is answered with
    // `kNotReady`.
    m_status = UpdateStatus::kInstalling;
    pending = m_pending;
    facility = m_facility;
    // Moves the package out of the state without copying it; the failure branch below has to put
    // it back.
    bytes = std::exchange(m_bytes, std::nullopt);
    if (!pending || !bytes || !facility) {
      m_bytes = std::move(bytes);
      m_status = UpdateStatus::kReady;
      return base::fail(std::string(kNotReady));
    }
  }
  const std::string version = pending->version;
  base::log::info(kTarget, kInstallStartLog, version);

  // The package travels to the blocking job and back, so a failed install keeps it.
  struct Outcome {
    std::string bytes;
    std::optional<std::string> error;
    bool verified = false;
  };
  auto ran = m_deps.runtime->run_blocking(
      [facility, update = *pending, package = std::move(*bytes)]() mutable {
        // `verified` tells the two failures apart afterwards: false means the package itself was
        // refused, true means only the installation failed.
        Outcome outcome{std::move(package), std::nullopt, false};
        if (auto verified = facility->verify(update, outcome.bytes); !verified) {
          outcome.error = verified.error();
          return outcome;
        }
        outcome.verified = true;
        if (auto installed = facility->install(update, outcome.bytes); !installed) {
          outcome.error = installed.error();
        }
        return outcome;
      },
      kUnknownFailure);
  // The call threw, and the package was lost with the job, so there is nothing to return to ready
  // with. The caller learns of it from the result; no event is sent.
  if (!ran) {
    const std::string& failure = ran.error();
    base::log::error(kTarget, kAbortedLog, failure);
    std::string text = std::string(kTaskAborted) + failure;
    {
      std::lock_guard lock(m_mutex);
      clear_flow_fields_locked();
      m_status = UpdateStatus::kError;
      m_error = text;
    }
    return base::fail(std::move(text));
  }
  Outcome& outcome = *ran;
  if (!outcome.error) {
    base::log::info(kTarget, kInstalledLog, version);
    mark_restart_required(version);
    return {};
  }
  base::log::warn(kTarget, kInstallFailedLog, *outcome.error);
  {
    std::lock_guard lock(m_mutex);
    if (!outcome.verified) {
      // A package that does not verify will never install: drop it, so that the next check
      // fetches a fresh one instead of answering "ready" with the same bytes.
      clear_flow_fields_locked();
      m_status = UpdateStatus::kError;
      m_error = *outcome.error;
    } else {
      m_status = UpdateStatus::kReady;
      // The update, facility, version and size were never removed from the state, so returning the
      // bytes is enough for another attempt.
      m_bytes = std::move(outcome.bytes);
    }
  }
  return base::fail(std::move(*outcome.error));
}

// The job holds the manager weakly, so waiting does not keep it alive; the clock and the stop
// token are held by the job itself and stay usable without it.
void UpdateManager::spawn_startup_check() {
  std::weak_ptr<UpdateManager> weak = weak_from_this();
  std::shared_ptr<base::Clock> clock = m_deps.runtime->shared_clock();
  std::stop_token stop = m_stop.get_token();
  m_deps.runtime->blocking().post([weak, clock, stop, delay = startup_delay()] {
    // False means the wait was stopped, and then no check is made.
    if (!clock->sleep_for(delay, stop)) return;
    if (auto self = weak.lock()) (void)self->check(false);
  });
}

Snapshot app_update_status(UpdateManager& manager) { return manager.snapshot(); }

Snapshot app_update_check(UpdateManager& manager, bool manual) { return manager.check(manual); }

base::Result<void, std::string> app_update_install(UpdateManager& manager) {
  return manager.install();
}

}  // namespace zorv_cli_lib::update
