#include "app/connection/proxy_runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/sandbox.h"
#include "base/utf8.h"

namespace zorv_cli_lib::proxy_runtime {
namespace {

constexpr const char* kLogTarget = "zorv_cli_lib::proxy_runtime";
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// "ps" answers at once; the limit only keeps a wedged tool from holding start-up.
constexpr auto kPsTimeout = std::chrono::seconds(10);

// The system's own text of an error: strerror when it came from a system call.
std::string system_text(const base::Error& error) {
  if (error.sys_errno != 0) return std::strerror(error.sys_errno);
  return error.message;
}

std::string errno_text(int err) { return std::strerror(err); }

// A UTF-8 locale this machine has, looked for once; nothing when it has none.
const char* utf8_locale() {
  static const char* const found = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t probe = ::newlocale(LC_CTYPE_MASK, name, nullptr); probe != nullptr) {
        ::freelocale(probe);
        return name;
      }
    }
    return static_cast<const char*>(nullptr);
  }();
  return found;
}

// "ps" with `args`, set to print command lines in UTF-8. In the C locale, which is what an
// application launched from the desktop usually runs with, "ps" writes every byte outside
// ASCII as a placeholder, and a core under a home folder with such a name would never be
// recognised by its configuration path.
base::Command ps_command(std::vector<std::string> args) {
  base::Command ps;
  ps.argv.push_back(base::sandbox::system_path("/bin/ps").string());
  ps.argv.insert(ps.argv.end(), args.begin(), args.end());
  std::vector<std::string> env = base::current_environment();
  if (const char* locale = utf8_locale()) base::set_env_entry(env, "LC_ALL", locale);
  ps.env = std::move(env);
  return ps;
}

// Deletes a file; a missing file is no error and other errors are ignored.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Path bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

// The record names a file to delete; only a ".json" file inside our own "proxy" folder is
// ever deleted, since the record on disk is outside input.
bool is_own_config_file(const std::filesystem::path& base_dir, const std::string& config_path) {
  std::error_code error;
  const auto proxy_dir = std::filesystem::weakly_canonical(base_dir / kProxyDir, error);
  if (error) return false;
  const auto file = std::filesystem::weakly_canonical(config_path, error);
  if (error || file.extension() != ".json") return false;
  return file.parent_path() == proxy_dir;
}

}  // namespace

bool is_valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<pid_t> processes_running(const std::string& exe, const std::string& config_path) {
  const base::Command ps = ps_command({"-A", "-ww", "-o", "pid=", "-o", "command="});
  auto output = base::run(ps, std::chrono::duration_cast<std::chrono::milliseconds>(kPsTimeout));
  std::vector<pid_t> found;
  if (!output || !output->status.success()) return found;
  const std::string wanted = exe + " run -c " + config_path;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != wanted) continue;
    int pid = 0;
    const auto digits = line.substr(0, space);
    const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc() && last == digits.data() + digits.size() && pid > 1 &&
        pid != ::getpid()) {
      found.push_back(pid);
    }
  }
  return found;
}

base::ordered_json RuntimeMeta::to_json() const {
  base::ordered_json value = base::ordered_json::object();
  value["pid"] = pid;
  value["clash_port"] = clash_port;
  value["mixed_port"] = mixed_port;
  value["config_id"] = config_id;
  value["config_path"] = config_path;
  value["exe"] = exe;
  value["creation"] = nullptr;
  return value;
}

base::Result<RuntimeMeta> RuntimeMeta::from_json(const base::ordered_json& value) {
  const auto members = TRY(base::Members::of(
      value, {"pid", "clash_port", "mixed_port", "config_id", "config_path", "exe", "creation"},
      "runtime record"));
  RuntimeMeta meta;
  meta.pid = TRY(members.uint32("pid"));
  meta.clash_port = TRY(members.uint16("clash_port"));
  meta.mixed_port = TRY(members.uint16("mixed_port"));
  meta.config_id = TRY(members.string("config_id"));
  meta.config_path = TRY(members.string("config_path"));
  meta.exe = TRY(members.string("exe"));
  if (meta.config_path.empty()) return base::fail(members.invalid("config_path", "empty"));
  if (meta.exe.empty()) return base::fail(members.invalid("exe", "empty"));
  if (const auto* creation = members.find("creation"); creation && !creation->is_null()) {
    meta.creation = TRY(base::read_uint64(*creation, members.path("creation")));
  }
  return meta;
}

ProxyRuntime::ProxyRuntime(std::filesystem::path core_path, std::filesystem::path base_dir,
                           std::shared_ptr<base::Clock> clock)
    : m_core_path(std::move(core_path)),
      m_base_dir(std::move(base_dir)),
      m_clock(std::move(clock)) {}

ProxyRuntime::~ProxyRuntime() = default;

base::Result<StartedProxy, std::string> ProxyRuntime::start(const std::string& profile_id,
                                                            const base::json& config,
                                                            std::uint16_t clash_port,
                                                            const std::string& secret,
                                                            std::uint16_t mixed_port) {
  if (is_alive()) return base::fail(std::string(kAlreadyRunning));
  // The id becomes a file name below.
  if (!is_valid_profile_id(profile_id)) return base::fail(std::string(kBadProfileId));
  // Nothing holds a connect back until the start-up task has swept: a connect that comes
  // first does the sweep itself, before it writes a record the sweep would take for a
  // leftover (and while the killed run's record still names that run's core).
  sweep_earlier_runs();

  const auto proxy_dir = m_base_dir / kProxyDir;
  if (auto made = base::create_dir_with_mode(proxy_dir, 0700); !made) {
    return base::fail(fmt::format(kCreateDirFailed, system_text(made.error())));
  }
  const auto config_path = proxy_dir / (profile_id + ".json");
  const auto record_path = m_base_dir / kRuntimeFile;
  RuntimeMeta meta;
  meta.clash_port = clash_port;
  meta.mixed_port = mixed_port;
  meta.config_id = profile_id;
  meta.config_path = path_text(config_path);
  meta.exe = path_text(m_core_path);
  // The record of the intent comes before the configuration and the core: a kill at any
  // step from here on leaves a record that leads the next start to whatever was made (pid 0
  // until the core runs; the core is then found by its command line). A record that cannot
  // be written only costs the clean-up after a crash.
  (void)fsutil::write_json(record_path, meta.to_json());
  if (auto written = fsutil::write_json(config_path, config); !written) {
    remove_quietly(record_path);
    return base::fail(fmt::format(kWriteConfigFailed, system_text(written.error())));
  }

  const auto logs_dir = m_base_dir / kLogsDir;
  {
    std::error_code ignored;
    std::filesystem::create_directories(logs_dir, ignored);
  }
  const auto log_path = logs_dir / kLogFile;
  // Standard output and standard error each get a descriptor of their own, both appending.
  auto log = base::open_fd(log_path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!log) {
    remove_quietly(config_path);
    remove_quietly(record_path);
    return base::fail(fmt::format(kOpenLogFailed, system_text(log.error())));
  }
  base::UniqueFd log_copy(fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!log_copy.valid()) {
    const int err = errno;
    remove_quietly(config_path);
    remove_quietly(record_path);
    return base::fail(fmt::format(kDupLogFailed, errno_text(err)));
  }

  base::Command command;
  command.argv = {m_core_path.string(), "run", "-c", config_path.string()};
  command.in = base::Stdio::null();
  command.out = base::Stdio::from_fd(log->get());
  command.err = base::Stdio::from_fd(log_copy.get());
  // The core outlives a killed application; in the application's process group it would look
  // like one of the dead owner's networksetup calls still running, and every recovery would
  // wait the whole time for it to end.
  command.session = base::Session::kNew;
  auto child = base::Child::spawn(command);
  if (!child) {
    remove_quietly(config_path);
    remove_quietly(record_path);
    return base::fail(fmt::format(kSpawnFailed, m_core_path.string(), system_text(child.error())));
  }

  meta.pid = static_cast<std::uint32_t>(child->pid());
  (void)fsutil::write_json(record_path, meta.to_json());

  StartedProxy started{fmt::format("127.0.0.1:{}", clash_port), secret, meta.pid, mixed_port};
  {
    std::lock_guard lock(m_record_mutex);
    m_record = std::move(meta);
  }
  {
    std::lock_guard lock(m_secret_mutex);
    m_secret = secret;
  }
  {
    std::lock_guard lock(m_child_mutex);
    m_child = std::move(*child);
  }
  return started;
}

base::Result<void, std::string> ProxyRuntime::stop() {
  std::optional<base::Child> child;
  {
    std::lock_guard lock(m_child_mutex);
    child.swap(m_child);
  }
  std::optional<RuntimeMeta> record;
  {
    std::lock_guard lock(m_record_mutex);
    record.swap(m_record);
  }
  if (child) {
    (void)child->kill(SIGKILL);
    const auto deadline = m_clock->now() + kStopGrace;
    for (;;) {
      auto ended = child->try_wait();
      if (!ended || ended->has_value()) break;
      if (m_clock->now() >= deadline) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        break;
      }
      m_clock->sleep_for(kStopPoll);
    }
    child.reset();
  }
  {
    std::lock_guard lock(m_record_mutex);
    m_record.reset();
  }
  {
    std::lock_guard lock(m_secret_mutex);
    m_secret.reset();
  }
  remove_quietly(m_base_dir / kRuntimeFile);
  if (record) remove_quietly(record->config_path);
  return {};
}

bool ProxyRuntime::is_alive() {
  std::lock_guard lock(m_child_mutex);
  if (!m_child) return false;
  auto ended = m_child->try_wait();
  if (ended && !ended->has_value()) return true;
  m_child.reset();
  return false;
}

std::optional<connection::ClashApi> ProxyRuntime::clash_api() {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(m_record_mutex);
    if (!m_record) return std::nullopt;
    port = m_record->clash_port;
  }
  std::string secret;
  {
    std::lock_guard lock(m_secret_mutex);
    if (!m_secret) return std::nullopt;
    secret = *m_secret;
  }
  return connection::ClashApi{fmt::format("127.0.0.1:{}", port), std::move(secret)};
}

void ProxyRuntime::cleanup_stale() { sweep_earlier_runs(); }

void ProxyRuntime::sweep_earlier_runs() {
  std::lock_guard sweep(m_sweep_mutex);
  if (m_swept) return;
  m_swept = true;
  const auto record_path = m_base_dir / kRuntimeFile;
  if (auto read = fsutil::read_ordered_json(record_path); read && read->has_value()) {
    // A damaged record leads to no signal and stays for a look; the folder is swept anyway.
    if (auto meta = RuntimeMeta::from_json(**read)) {
      stop_recorded(*meta);
      remove_quietly(record_path);
    }
  }
  // Nothing of this run is in the folder yet: every file there is an earlier run's, named by
  // its record or not (a kill between the file and its record), finished or a temporary.
  std::error_code error;
  for (std::filesystem::directory_iterator it(m_base_dir / kProxyDir, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (!it->is_symlink(status_error) && !it->is_regular_file(status_error)) continue;
    if (it->path().extension() == ".json") remove_quietly(it->path());
  }
  fsutil::remove_stale_temporaries(m_base_dir / kProxyDir);
}

void ProxyRuntime::stop_recorded(const RuntimeMeta& meta) {
  if (is_own_config_file(m_base_dir, meta.config_path)) remove_quietly(meta.config_path);
  if (meta.pid == 0) {
    // Killed between the spawn and the record of its pid: the core, if it got that far, is
    // the process running exactly the recorded command line.
    for (const pid_t pid : processes_running(meta.exe, meta.config_path)) {
      base::log::warn(kLogTarget, kStaleLog, pid);
      ::kill(pid, SIGTERM);
    }
    return;
  }
  // Values beyond pid_t would address a process group or nothing at all.
  if (meta.pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto pid = static_cast<pid_t>(meta.pid);
  if (::kill(pid, 0) != 0) return;

  const base::Command ps = ps_command({"-p", std::to_string(pid), "-o", "command="});
  auto output = base::run(ps, std::chrono::duration_cast<std::chrono::milliseconds>(kPsTimeout));
  if (!output) return;
  const std::string command_line = base::lossy_utf8(output->out);
  if (command_line.find(meta.exe) == std::string::npos ||
      command_line.find(meta.config_path) == std::string::npos) {
    return;  // the pid now belongs to another program
  }
  base::log::warn(kLogTarget, kStaleLog, pid);
  ::kill(pid, SIGTERM);
}

}  // namespace zorv_cli_lib::proxy_runtime
