// `HelperUpdater` keeps the running helper daemon equal to the helper shipped in the
// application bundle (compared by code hash) and holds the presence lease that keeps the
// helper from stopping the tunnel. A background thread takes the lease at start-up and checks
// every 6 hours without asking the user; the pre-connect check (`ensure_current_for_connect`,
// the connection engine's `HelperRefresh`) may show the administrator prompt, at most once per
// run. One updater per application, shared; thread-safe: the flags and the lease slot have
// their own locks and only the presence lock is held across a request.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/runtime.h"
#include "tun/backend.h"
#include "tun/updater.h"

namespace zorv_tun::helper_update {

struct Flags {
  std::optional<std::pair<std::string, std::string>> pending_error;  // message, code text
  bool failed = false;
  bool admin_prompted = false;
  bool admin_required = false;
};

struct HelperInfo {
  std::string bundle_hash;
  std::string registration;
  std::optional<std::string> running_hash;
  bool stale = false;
  bool needs_admin = false;
  // 0 current, 1 status unreadable, 2 stale, 3 unreadable after a failed restart,
  // 4 the bundle's helper file missing or not validly signed.
  int state = 1;
};

struct RestartOutcome {
  bool ok = false;
  bool restarted = false;
  bool needs_admin = false;
  bool busy = false;
  friend bool operator==(const RestartOutcome&, const RestartOutcome&) = default;
};

enum class Interaction { kBackground, kMayAskUser };

// Both texts empty or not equal once trimmed and compared without ASCII case: false.
bool cdhash_eq(std::string_view a, std::string_view b);

// The refusal code text of a tunnel error code.
std::string_view code_text(backend::TunErrorCode code);

namespace macos {
// The code hash of the helper file at `path`, which must be a regular, executable file
// validly signed as the helper of our team; else the reason.
base::Result<std::string, std::string> helper_file_build(const std::filesystem::path& path);
// The code hash of a running process signed as the helper of our team.
std::optional<std::string> running_helper_build(pid_t pid);
// The administrator prompt that restarts the helper job through launchd; true when it ran
// and succeeded.
bool run_admin_restart();
// The AppleScript string literal of a text.
std::string applescript_quote(std::string_view text);
}  // namespace macos

class HelperUpdater final : public updater::HelperRefresh {
 public:
  struct Options {
    std::function<bool()> admin_restart = macos::run_admin_restart;
    // The helper file shipped in the bundle; nothing: beside the running executable.
    std::optional<std::filesystem::path> helper_path;
    // Whether the application runs from a bundle; nothing: asks the system.
    std::optional<bool> in_app_bundle;
    std::shared_ptr<base::Clock> clock = base::real_clock();
    std::chrono::milliseconds restart_wait{10000};
    std::chrono::milliseconds restart_poll{1000};
    std::chrono::milliseconds down_poll{5000};
    std::chrono::milliseconds down_quiet{4000};
    // A tunnel whose state cannot be read for this long is no longer waited for.
    std::chrono::milliseconds down_unknown_limit{60000};
    std::chrono::milliseconds presence_retry{500};
    std::chrono::milliseconds check_period{6 * 3600 * 1000};
  };

  explicit HelperUpdater(std::shared_ptr<backend::TunBackend> backend);
  HelperUpdater(std::shared_ptr<backend::TunBackend> backend, Options options);
  ~HelperUpdater() override;

  // Starts the background thread; it ends when the updater is destroyed.
  static void spawn_background(const std::shared_ptr<HelperUpdater>& updater);

  void ensure_presence();
  bool has_presence();
  bool renew_presence();

  HelperInfo info();
  void check_and_upgrade();
  RestartOutcome restart_with(const HelperInfo& info, Interaction interaction);
  void mark_admin_required();
  std::optional<std::filesystem::path> expected_helper_path();

  std::optional<updater::RefreshRefusal> ensure_current_for_connect() override;

  Flags flags();

 private:
  void background(const std::stop_token& stop);
  // After a restart request: waits until the helper reads as current, then settles the flags.
  RestartOutcome after_restart_sent(bool restarted);
  void set_failed(std::string message, std::string code);

  std::shared_ptr<backend::TunBackend> m_backend;
  Options m_options;
  std::mutex m_flags_mutex;
  Flags m_flags;
  std::mutex m_lease_mutex;
  std::optional<xpc::Lease> m_lease;
  std::mutex m_presence_mutex;
  std::mutex m_bundle_mutex;
  bool m_in_app_bundle = false;
  std::jthread m_thread;
};

}  // namespace zorv_tun::helper_update
