/*
 * Runs the guard process: `run` sets up the private data folder, the log sink, the terminate hook
 * and the signal handlers, then takes the single-instance lock and hands over to `loop`. The loop
 * repeats `guard::check_once` through MacBackend, which forwards to the shared proxy code, until a
 * pass yields a report or the lease stays absent. Log records travel from the global sink through
 * FileLogger to a bounded file that TailFile opens and shrinks. Logging is set up before the lock
 * is tried, so that a lock failure can be recorded.
 */
#include "guard/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include "base/process.h"
#include "sysproxy/lease.h"
#include "sysproxy/macos_wire.h"
#include "sysproxy/recovery.h"

namespace zorv_cli_proxy_guard::run {

namespace {

namespace shared_lease = zorv_cli_lib::proxy::lease;
namespace wire = zorv_cli_lib::proxy::macos_wire;

constexpr std::string_view kTarget = "zorv_cli_proxy_guard::run";
constexpr std::string_view kDataDirName = ".zorv-cli";
constexpr std::string_view kGuardLockFile = "proxy-guard.lock";

constexpr std::string_view kNoHome =
    "zorv-cli-proxy-guard: HOME 未设置，无法定位数据目录（.zorv-cli）\n";
constexpr std::string_view kLogLockFailed = "获取看门狗单实例锁失败：{}";
constexpr std::string_view kLogAnotherGuard = "另一个看门狗已在运行，稍后重试";
constexpr std::string_view kLogDone = "处理完成：{}（当前 {}）";
constexpr std::string_view kLogPanic = "panic: {}";

std::optional<std::uint64_t> size_of_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The process-wide sink; it lives until exit so that the terminate hook can still log.
FileLogger* g_logger = nullptr;

}  // namespace

// Shrinks first and opens afterwards, so the returned size is that of the file as it will be
// appended to. A failure to create the folder or open the file gives an empty LogFile. A file of
// exactly the limit is left whole.
LogFile open_log_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return {};
  if (auto size = size_of_file(path); size && *size > kLogSizeLimit) shrink_to_tail(path);
  // O_NONBLOCK keeps the open from hanging if a FIFO with no reader sits at this path.
  auto opened = base::open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
  if (!opened) return {};
  (void)::fchmod(opened->fd.get(), 0600);
  return LogFile{std::move(opened->fd), opened->size};
}

void shrink_to_tail(const std::filesystem::path& path) {
  auto in = base::open_regular(path, O_RDONLY | O_NONBLOCK);
  if (!in) return;
  const std::optional<std::uint64_t> length = in->size;
  // The comparison also guards the unsigned subtraction, which would wrap round for a file shorter
  // than the tail.
  const std::uint64_t start = *length > kLogTailKept ? *length - kLogTailKept : 0;
  if (::lseek(in->fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return;
  std::string tail;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
  }
  // The tail most likely starts inside a line, so everything up to and including the first line
  // break goes. A tail without a break is dropped whole.
  if (*length > kLogTailKept) {
    const auto nl = tail.find('\n');
    tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
  }
  // O_TRUNC empties the file, so this open waits until the whole tail is in memory; a read error
  // has returned by now with the file untouched.
  auto out = base::open_regular(path, O_WRONLY | O_TRUNC | O_NONBLOCK);
  if (!out) return;
  (void)base::write_all(out->fd.get(), tail);
}

namespace {

// One file, cut down to its tail when full; lines it cannot take go to standard error.
class TailFile final : public base::log::FilePolicy {
 public:
  TailFile(std::filesystem::path path, bool usable) : m_path(std::move(path)), m_usable(usable) {}

  std::filesystem::path path_for(std::chrono::system_clock::time_point) override { return m_path; }
  // An unusable data folder yields an empty descriptor without touching the path, so no log folder
  // or file is created there.
  base::UniqueFd open(const std::filesystem::path& path, bool) override {
    if (!m_usable) return {};
    LogFile file = open_log_file(path);
    return file.file ? std::move(*file.file) : base::UniqueFd();
  }
  void make_room(const std::filesystem::path& path) override { shrink_to_tail(path); }
  void lost(std::string_view line) override { (void)base::write_all(STDERR_FILENO, line); }

 private:
  std::filesystem::path m_path;
  bool m_usable;
};

}  // namespace

FileLogger::FileLogger(std::filesystem::path path, bool usable)
    : m_writer(
          base::log::FileWriterOptions{
              .format = [](std::chrono::system_clock::time_point, base::log::Level level,
                           std::string_view,
                           std::string_view message) { return format_line(level, message); },
              .max_size = kLogSizeLimit,
              .max_level = base::log::Level::kInfo,
              .reopen = base::log::Reopen::kGiveUp},
          std::make_unique<TailFile>(std::move(path), usable), base::real_clock()) {}

bool FileLogger::enabled(base::log::Level level) const { return m_writer.enabled(level); }

std::string FileLogger::format_line(base::log::Level level, std::string_view message) {
  std::string line = fmt::format("[{}] {}\n", base::log::level_name(level), message);
  // The limit counts the level prefix and the line break too. A line of 8193 bytes is cut to 8128
  // and noted as 65 bytes truncated.
  if (line.size() <= kLineLimit) return line;
  std::size_t keep = kLineKeep;
  // Cut at a character boundary: never inside a multi-byte UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  // Taken before the resize and including the old line break, which the note replaces with its
  // own. The 64 bytes between the two limits are enough for the note with any byte count.
  const std::size_t dropped = line.size() - keep;
  line.resize(keep);
  line += fmt::format("…[truncated {} bytes]\n", dropped);
  return line;
}

void FileLogger::log(base::log::Level level, std::string_view message) {
  m_writer.log(level, {}, message);
}

// `_exit` may be called from a signal handler; `exit` may not, as it runs destructors and exit
// handlers in the interrupted program.
void on_terminate(int /*signal*/) { ::_exit(0); }

guard::BackendResult<std::vector<std::string>> MacBackend::active_endpoints() {
  return wire::active_endpoints();
}

guard::BackendResult<wire::Reading> MacBackend::read_for_recovery(
    const base::json& payload, const std::string& lease_endpoint) {
  return wire::read_for_recovery(payload, lease_endpoint);
}

guard::BackendResult<void> MacBackend::restore(const base::json& payload,
                                               const std::string& lease_endpoint,
                                               const wire::Reading& now) {
  return wire::restore(payload, lease_endpoint, now);
}

std::optional<std::string> MacBackend::original_endpoint(const base::json& payload) {
  return wire::original_endpoint(payload);
}

bool MacBackend::owner_calls_running(std::uint32_t owner_pid) {
  return zorv_cli_lib::proxy::recovery::owner_calls_running(owner_pid);
}

// Only consecutive checks without a lease count: none, none, busy, none leaves the count at 1. The
// third in a row returns at once, so an idle guard ends after two pauses.
int loop(const std::filesystem::path& data_dir, guard::GuardBackend& backend, base::Clock& clock) {
  int empty_checks = 0;
  for (;;) {
    auto outcome = guard::check_once(data_dir, backend, clock);
    switch (outcome.kind) {
      case guard::CheckOutcome::Kind::kNoLease:
        if (empty_checks >= kEmptyChecksBeforeExit - 1) return 0;
        ++empty_checks;
        break;
      case guard::CheckOutcome::Kind::kBusy:
        empty_checks = 0;
        break;
      // A report of any status ends the loop, a failed one included; there is no second attempt in
      // this process.
      case guard::CheckOutcome::Kind::kReport:
        base::log::info(kTarget, kLogDone, shared_lease::status_name(outcome.report->status),
                        zorv_cli_lib::proxy::recovery::debug_form(outcome.report->current));
        return 0;
    }
    clock.sleep_for(kLoopPeriod);
  }
}

int run() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    (void)base::write_all(STDERR_FILENO, kNoHome);
    return 0;
  }
  const std::filesystem::path data_dir = std::filesystem::path(home) / kDataDirName;
  const std::filesystem::path log_path = data_dir / "logs" / "proxy-guard.log";

  // The data folder is made private (or refused) before anything is written into it.
  g_logger = new FileLogger(log_path, shared_lease::prepare_private_dir(data_dir).has_value());
  base::log::set_sink([](base::log::Level level, std::string_view, std::string_view message) {
    g_logger->log(level, message);
  });

  std::set_terminate([] {
    std::string what = "unknown";
    // There is no current exception when terminate was called directly, and "unknown" is logged
    // then. Rethrowing is the way to reach the message of an exception held only by pointer.
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
    }
    base::log::error(kTarget, kLogPanic, what);
    std::abort();
  });

  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);

  // Three results: an error ends with status 0, a lock held elsewhere with kExitAnotherGuard, and
  // an obtained lock is kept until the loop has returned, so two guards do not run checks side by
  // side.
  auto lock = shared_lease::FileLock::try_exclusive(data_dir / kGuardLockFile);
  if (!lock) {
    base::log::error(kTarget, kLogLockFailed, lock.error().message);
    return 0;
  }
  if (!*lock) {
    base::log::info(kTarget, "{}", kLogAnotherGuard);
    return kExitAnotherGuard;
  }
  MacBackend backend;
  const int status = loop(data_dir, backend, *base::real_clock());
  lock->reset();
  return status;
}

}  // namespace zorv_cli_proxy_guard::run
