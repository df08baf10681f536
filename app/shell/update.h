// `UpdateManager`: the application's self-update state machine (idle, checking, downloading,
// ready, installing, restart_required, error) over the shell's updater facility. It runs the
// check and the download, installs a downloaded package on request, answers the update
// snapshot and pushes the four "app-update-*" events. Built once at start-up and shared by the
// three update commands and the start-up check. Thread-safe: one mutex guards the state and is
// never held across a facility call, a wait or an event emission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/shell/self_updater.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"

namespace zorv_cli_lib::update {

inline constexpr std::string_view kTarget = "zorv_cli_lib::update";

inline constexpr std::string_view kProgressEvent = "app-update-progress";
inline constexpr std::string_view kReadyEvent = "app-update-ready";
inline constexpr std::string_view kFailedEvent = "app-update-failed";
inline constexpr std::string_view kRestartRequiredEvent = "app-update-restart-required";

inline constexpr std::string_view kCheckFailed = "CHECK_FAILED";
inline constexpr std::string_view kDownloadFailed = "DOWNLOAD_FAILED";
inline constexpr std::string_view kNotReady = "UPDATE_NOT_READY";
inline constexpr std::string_view kTaskAborted = "安装任务异常结束：";

inline constexpr std::string_view kNoStartupCheckLog =
    "应用更新：这个版本没有配置应用更新，不做启动检查";

inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::chrono::seconds kStartupDelay{10};

enum class UpdateStatus {
  kIdle,
  kChecking,
  kDownloading,
  kReady,
  kInstalling,
  kRestartRequired,
  kError
};

// "idle", "checking", "downloading", "ready", "installing", "restart_required", "error".
std::string_view to_text(UpdateStatus status);

struct Snapshot {
  UpdateStatus status = UpdateStatus::kIdle;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> size;
  std::optional<double> percent;
  std::optional<std::string> error;

  // {"status", "currentVersion", "version", "notes", "size", "percent", "error"}.
  base::ordered_json to_json() const;
};

class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
 public:
  // The shell's updater facility; fails when it is not available.
  using UpdaterSource = std::function<updater::UpdaterResult<std::shared_ptr<updater::Updater>>()>;
  // Emits an event to the front end.
  using Emitter = std::function<base::Result<void>(std::string_view, const base::ordered_json&)>;

  struct Deps {
    UpdaterSource updater;
    std::string current_version;
    Emitter emit;
    // The pools and clock of every task and wait; outlives the manager's tasks.
    base::Runtime* runtime = nullptr;
  };

  static std::shared_ptr<UpdateManager> create(Deps deps);
  ~UpdateManager();

  // A check (the manual flag marks a user's request); when it finds an update, the download
  // starts on its own and the answer is the "downloading" snapshot. Blocks for the check.
  Snapshot check(bool manual);
  Snapshot snapshot();
  // Verifies and installs the downloaded package; rejects with a plain text. Blocks.
  base::Result<void, std::string> install();
  // Ends the start-up wait and a download under way; called when the application quits.
  void shutdown();

  // The start-up check: 10 s after the call, a check with the manual flag off, unless the
  // manager was shut down first.
  void spawn_startup_check();

 private:
  explicit UpdateManager(Deps deps);

  Snapshot snapshot_locked() const;
  void clear_flow_fields_locked();
  void set_idle();
  void fail(std::string_view code, const std::string& error, bool manual);
  void mark_restart_required(const std::string& version);
  void emit(std::string_view name, const base::ordered_json& payload);
  void run_download(std::shared_ptr<updater::Updater> facility, updater::Update update,
                    bool manual);

  Deps m_deps;
  std::stop_source m_stop;

  mutable std::mutex m_mutex;
  UpdateStatus m_status = UpdateStatus::kIdle;
  std::optional<std::string> m_version;
  std::optional<std::string> m_notes;
  std::optional<std::uint64_t> m_size;
  std::optional<double> m_percent;
  std::optional<std::string> m_error;
  std::shared_ptr<updater::Updater> m_facility;
  std::optional<updater::Update> m_pending;
  std::optional<std::string> m_bytes;
};

// The command bodies of "app_update_status", "app_update_check" and "app_update_install".
Snapshot app_update_status(UpdateManager& manager);
Snapshot app_update_check(UpdateManager& manager, bool manual);
base::Result<void, std::string> app_update_install(UpdateManager& manager);

}  // namespace zorv_cli_lib::update
