/*
 * Prepares the support folder, keeps a text record of recent start times to detect a crash loop,
 * and runs the two background waits that can end the helper. A start adds its stamp in
 * crash_loop_tripped_now; both waits call clear_start_record before exit(0), so a run that ends
 * that way does not count towards the loop. The watchdog threads hold the Supervisor by shared_ptr
 * and read its state through its own accessors. They are created through spawn_or_stop, which
 * turns a failed thread creation into an exit with kThreadFailureStatus.
 */
#include "helper/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "helper/trust.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr auto kIdlePeriod = seconds(30);
constexpr auto kIdleLimit = seconds(600);
constexpr auto kLeaseGrace = seconds(20);

fs::path record_path(const fs::path& support_dir) { return support_dir / "helper-starts"; }

// Blank lines are kept here; parse_stamp refuses them and clear_start_record skips them.
std::vector<std::string> record_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : base::text::lines_of(text)) {
    lines.emplace_back(base::trim_unicode_space(line));
  }
  return lines;
}

std::optional<std::uint64_t> parse_stamp(const std::string& line) {
  if (line.empty() || line.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Puts no newline after the last line; an empty list gives empty text, so a cleared record is an
// empty file, not a removed one.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// An existing path is accepted as it is, its mode untouched; prepare_trust_root follows each call
// with a chain check.
TextResult<void> ensure_dir(const fs::path& path, mode_t mode, const std::string& failure) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (::mkdir(path.c_str(), mode) != 0)
    return base::fail(fmt::format("{}{}", failure, std::strerror(errno)));
  // The umask can take bits away from mkdir's mode (0755 under umask 077 becomes 0700), so the
  // exact mode is set again.
  if (::chmod(path.c_str(), mode) != 0) {
    return base::fail(fmt::format("设置权限失败：{}", std::strerror(errno)));
  }
  return {};
}

}  // namespace

TextResult<void> prepare_trust_root(const fs::path& library_root, const fs::path& support_dir) {
  // The root "/" is its own parent and a bare relative name has none; neither leaves a parent to
  // check.
  if (!support_dir.has_parent_path() || support_dir.parent_path() == support_dir) {
    return base::fail(std::string("信任根没有父目录"));
  }
  // The parent is checked first, so nothing is created below a chain that fails.
  if (auto chain = trust::verify_chain_from(library_root, support_dir.parent_path(), 0); !chain) {
    return base::fail(chain.error().text);
  }
  TRY_VOID(ensure_dir(support_dir, 0755, "创建信任根失败："));
  if (auto chain = trust::verify_chain_from(library_root, support_dir, 0); !chain) {
    return base::fail(chain.error().text);
  }
  for (const char* name : {"runtime", "tun", "rules"}) {
    TRY_VOID(ensure_dir(support_dir / name, 0700, fmt::format("创建 {} 失败：", name)));
    if (auto chain = trust::verify_chain_from(library_root, support_dir / name, 0); !chain) {
      return base::fail(chain.error().text);
    }
  }
  return {};
}

// With stamps 1000 and 1200, a start at 1500 makes three: it trips, and 1000 and 1200 are written
// back. At 1601 the stamp 1000 is 601 s old and drops out, so that start passes. A record that
// cannot be read counts as empty.
bool crash_loop_tripped_now(const fs::path& support_dir, std::uint64_t now) {
  std::vector<std::uint64_t> stamps;
  if (auto text = base::read_file(record_path(support_dir))) {
    for (const std::string& line : record_lines(*text)) {
      if (auto stamp = parse_stamp(line)) stamps.push_back(*stamp);
    }
  }
  stamps.push_back(now);
  std::vector<std::uint64_t> kept;
  for (std::uint64_t t : stamps) {
    // The stamps are unsigned, so `now - t` would wrap for a future stamp; one at most 600 s ahead
    // gets age 0 and is kept.
    if (t > now && t - now > kStartWindowSeconds) continue;
    const std::uint64_t age = t > now ? 0 : now - t;
    if (age <= kStartWindowSeconds) kept.push_back(t);
  }
  const bool tripped = kept.size() >= 3;
  // `now` was pushed last and has age 0, so it is the last one kept and the one removed here.
  // Refused starts thus do not prolong the window.
  if (tripped) kept.pop_back();
  std::vector<std::string> lines;
  lines.reserve(kept.size());
  for (std::uint64_t t : kept) lines.push_back(std::to_string(t));
  if (auto written = base::write_file(record_path(support_dir), join(lines), 0644); !written) {
    log_line(fmt::format("写启动记录失败：{}", written.error().message));
  }
  return tripped;
}

void clear_start_record(const fs::path& support_dir) {
  auto text = base::read_file(record_path(support_dir));
  if (!text) return;
  std::vector<std::string> lines;
  for (std::string& line : record_lines(*text)) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  // Blank lines are already gone, so this takes off a real entry. The rest goes back as text
  // without being parsed.
  if (!lines.empty()) lines.pop_back();
  if (auto written = base::write_file(record_path(support_dir), join(lines), 0644); !written) {
    log_line(fmt::format("清理启动记录失败：{}", written.error().message));
  }
}

void ExitGate::arm(std::function<void()> close) {
  std::lock_guard lock(m_mutex);
  if (m_closed) {
    if (close) close();
    return;
  }
  m_close = std::move(close);
}

void ExitGate::close() {
  // The action runs with the mutex held, so it must not call back into this gate. A second closer
  // waits here until the first one's action has finished.
  std::lock_guard lock(m_mutex);
  if (m_closed) return;
  m_closed = true;
  if (m_close) m_close();
}

void stop_for_thread_failure(const ExitFn& exit) {
  std::fputs("failed to spawn thread\n", stderr);
  exit(kThreadFailureStatus);
}

void spawn_or_stop(std::function<void()> body, const ExitFn& exit) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    stop_for_thread_failure(exit);
  }
}

void spawn_idle_watchdog(std::shared_ptr<Supervisor> supervisor, ExitFn exit) {
  // The lambda below moves `exit` away, so the failure path needs its own copy.
  const ExitFn stop = exit;
  spawn_or_stop(
      [supervisor = std::move(supervisor), exit = std::move(exit)] {
        for (;;) {
          supervisor->watch_clock().sleep_for(kIdlePeriod);
          const bool running = supervisor->status().has_value();
          const std::size_t leases = supervisor->lease_count();
          const std::uint64_t busy = supervisor->requests_in_flight();
          const auto idle = supervisor->since_last_request();
          // Any one of these keeps the helper alive until the next look, 30 s later.
          if (running || busy != 0 || leases != 0 || idle < kIdleLimit) continue;
          supervisor->note("空闲退出：无连接、无租约、10 分钟无请求");
          clear_start_record(supervisor->support_dir());
          exit(0);
          // Reached when the given `exit` returns, as a recording one in a test does; without it
          // the loop would go on.
          return;
        }
      },
      stop);
}

void spawn_lease_loss_check(std::shared_ptr<Supervisor> supervisor, std::uint64_t counter,
                            ExitFn exit) {
  const ExitFn stop = exit;
  spawn_or_stop(
      [supervisor = std::move(supervisor), counter, exit = std::move(exit)] {
        // While another connection still holds a lease no grace is announced, but the check below
        // runs all the same.
        if (supervisor->lease_count() == 0) {
          supervisor->set_lease_lost(true);
          supervisor->note(
              fmt::format("[diag] presence 租约断开，进入 {} 秒宽限", kLeaseGrace.count()));
        }
        for (;;) {
          supervisor->watch_clock().sleep_for(kLeaseGrace);
          // A start holds this lock throughout, so a busy lock means another 20 s wait: with a
          // start that ends after 50 s, the tries at 20 and 40 s fail and the one at 60 s
          // succeeds. Once taken, it stays held through the stop and the exit, so no start can
          // slip in between.
          std::unique_lock lock(supervisor->start_lock(), std::try_to_lock);
          if (!lock.owns_lock()) continue;
          const std::size_t leases = supervisor->lease_count();
          const bool running = supervisor->status().has_value();
          // A changed count means a start came after the caller read `counter`, for example 5
          // against 4; the tunnel is then not this check's to stop, even with no lease held.
          if (leases == 0 && supervisor->start_count() == counter) {
            if (running) {
              supervisor->note("[diag] presence 租约断开且无新租约，停止隧道后退出");
              supervisor->stop_child("lease_lost");
            } else {
              supervisor->note("[diag] presence 租约断开且无隧道，退出");
            }
            clear_start_record(supervisor->support_dir());
            exit(0);
            return;
          }
          supervisor->set_lease_lost(false);
          return;
        }
      },
      stop);
}

}  // namespace zorv_tun::helper::macos
