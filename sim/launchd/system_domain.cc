#include "sim/launchd/system_domain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/net/socket.h"
#include "base/process.h"
#include "platform/codesign.h"
#include "platform/launchd_job.h"
#include "sim/sim.h"

namespace zorv_sim::launchd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kState = "launchd";
constexpr std::string_view kStateFile = "launchd.json";
// The pace of the short waits for a process to end, and of the daemon's passes when the
// kernel cannot tell it of changes to the state folder.
constexpr auto kTick = 20ms;
constexpr auto kStopWait = 3s;
// How long a stop request waits for the daemon to stop its jobs and end before it kills it,
// and then for the kill to take: generous, for a busy machine.
constexpr auto kDaemonStopLimit = 30s;
constexpr auto kDaemonKillWait = 10s;

fs::path lock_path() { return state_dir() / "launchd-daemon.lock"; }
fs::path pid_path() { return state_dir() / "launchd-daemon.pid"; }

// The daemon that last announced itself, while it is alive.
bool announced_daemon_alive() {
  auto text = base::read_file(pid_path());
  if (!text) return false;
  const int pid = std::atoi(text->c_str());
  return pid > 0 && base::process_exists(pid);
}

// The announced daemon when it is this sandbox's daemon: a process id read from a file may
// have been reused by any other process since, and only the daemon may be signalled.
std::optional<pid_t> announced_daemon() {
  auto text = base::read_file(pid_path());
  if (!text) return std::nullopt;
  const pid_t pid = std::atoi(text->c_str());
  if (pid <= 0) return std::nullopt;
  const fs::path proc = "/proc/" + std::to_string(pid);
  auto command_line = base::read_file(proc / "cmdline");
  auto environment = base::read_file(proc / "environ");
  if (!command_line || !environment) return std::nullopt;
  using namespace std::string_literals;
  const bool daemon = command_line->ends_with("\0zorv-launchd\0daemon\0"s);
  const bool ours =
      ("\0"s + *environment).find("\0ZORV_SANDBOX_ROOT="s + sandbox_root().string() + "\0"s) !=
      std::string::npos;
  if (!daemon || !ours) return std::nullopt;
  return pid;
}

// Set by SIGTERM: the daemon stops its jobs and ends.
volatile std::sig_atomic_t g_stop_requested = 0;
// The write end of the daemon's wake-up pipe: SIGTERM and SIGCHLD end its wait.
volatile std::sig_atomic_t g_wake_fd = -1;
void wake() {
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, "x", 1);
}
void request_stop(int) {
  g_stop_requested = 1;
  wake();
}
void child_changed(int) { wake(); }

fs::path socket_dir() { return sandbox_root() / "var/run/zorv-xpc"; }

// The state folder the daemon serves, held open: a state write that lands just after the
// sandbox was removed creates the folder anew under the same name, and a check by name alone
// would then keep the daemon alive for ever. The held folder counts as gone once it has no
// link left or its name leads elsewhere (its inode cannot be reused while it is held).
base::UniqueFd g_state_folder;
bool state_folder_remains() {
  struct stat held {};
  struct stat named {};
  return g_state_folder.valid() && ::fstat(g_state_folder.get(), &held) == 0 && held.st_nlink > 0 &&
         ::stat(state_dir().c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

struct Job {
  base::UniqueFd listen_fd;
  std::string service;
  std::optional<base::Child> child;
  std::string exec_path;
  // What follows the program on its command line ("ProgramArguments" after the first).
  std::vector<std::string> arguments;
};

std::vector<std::string> job_environment(int listen_fd) {
  std::vector<std::string> env;
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ZORV_TEST_TIME_SCALE"}) {
    if (const char* value = std::getenv(name); value != nullptr) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  env.push_back("ZORV_SANDBOX_ROOT=" + sandbox_root().string());
  env.push_back("ZORV_XPC_LISTEN_FD=" + std::to_string(listen_fd));
  return env;
}

base::UniqueFd bind_service(const std::string& service) {
  const fs::path dir = socket_dir();
  if (!base::create_dir_with_mode(dir, 0755)) return {};
  (void)!::chown(dir.c_str(), 0, 0);
  const fs::path path = dir / (service + ".sock");
  const fs::path listening = dir / platform::launchd_job::listening_marker(service);
  auto address = base::net::unix_address(path);
  if (!address) return {};
  // A socket left by an earlier run of the domain is the stand-in's own to replace.
  ::unlink(listening.c_str());
  ::unlink(path.c_str());
  auto fd = base::net::listen_unix(*address, 0666, 128);
  if (!fd) return {};
  // Connections are queued from here on: a registration that waits for this file may go on.
  if (!base::write_file(listening, "", 0644)) return {};
  return std::move(*fd);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The job has ended (or is about to be reaped): its launch record goes first, so that no
// later process with its id is ever taken for it.
void forget(const Job& job) {
  if (job.child) platform::codesign::forget_launched(job.child->pid());
}

void stop_child(Job& job) {
  if (!job.child) return;
  forget(job);
  (void)job.child->kill(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto done = job.child->try_wait();
    if (!done || *done) break;
    std::this_thread::sleep_for(kTick);
  }
  job.child.reset();  // kills with SIGKILL and reaps when still running
}

void set_job(const std::string& label, const std::function<void(base::json&)>& change) {
  if (!state_folder_remains()) return;
  (void)update_state(kState, [&](base::json& state) {
    if (base::json* entry = job_in(state, "system", label)) change(*entry);
  });
}

// Waits for a job started through "exec-traced" to stop at the exec of its program. Anything
// else (an exec that failed, a stop of another kind) is the start's failure; a child that has
// ended is reaped here and given up by `child`.
std::optional<std::string> held_at_exec(base::Child& child) {
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(child.pid(), &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != child.pid()) return std::string("the started program could not be waited for");
  if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) return std::nullopt;
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    (void)child.release();
    return "the program did not start (" +
           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           ")";
  }
  return "the program stopped at signal " + std::to_string(WSTOPSIG(status)) + " before it ran";
}

void start(const std::string& label, Job& job, const std::string& token) {
  const auto refuse = [&](const std::string& why) {
    set_job(label, [&](base::json& e) {
      e["pid"] = nullptr;
      e["run_token"] = token;
      e["spawn_error"] = why;
    });
  };
  // Only signed code runs as root. The job's program is checked before it starts, and then
  // the image the kernel is about to run, while the process is held at its exec: the file at
  // the path may have been replaced between the two, or name an interpreter. Once it runs, the
  // image cannot be written to.
  if (auto signed_program = platform::codesign::static_code_info(job.exec_path); !signed_program) {
    refuse("the program's code signature is not valid (OSStatus " +
           std::to_string(signed_program.error()) + ")");
    return;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    refuse("the daemon cannot name its own program: " + ec.message());
    return;
  }
  base::Command command;
  command.argv = {self.string(), "zorv-launchd", "exec-traced", job.exec_path};
  command.argv.insert(command.argv.end(), job.arguments.begin(), job.arguments.end());
  // The listening socket is handed over as the job's standard input, as launchd's
  // inetd-style jobs get it; the job moves it away from there.
  command.env = job_environment(0);
  command.cwd = "/";
  command.in = base::Stdio::from_fd(job.listen_fd.get());
  const fs::path log = state_dir() / ("launchd-" + label + ".log");
  command.out = base::Stdio::append(log);
  command.err = base::Stdio::append(log);
  command.session = base::Session::kNew;
  auto child = base::Child::spawn(command);
  if (!child) {
    refuse(child.error().message);
    return;
  }
  if (auto failed = held_at_exec(*child)) {
    refuse(*failed);
    return;
  }
  const int pid = static_cast<int>(child->pid());
  job.child = std::move(*child);
  // What anyone may learn about the running job's code: its launch record.
  std::string failure;
  if (auto recorded = platform::codesign::record_launched(pid); !recorded) {
    failure = "the started program's code signature is not valid (OSStatus " +
              std::to_string(recorded.error()) + ")";
  } else if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) {
    failure = "the started program could not be let go: " + std::string(std::strerror(errno));
  }
  if (!failure.empty()) {
    (void)job.child->kill(SIGKILL);
    stop_child(job);
    refuse(failure);
    return;
  }
  set_job(label, [&](base::json& e) {
    e["pid"] = pid;
    e["run_token"] = token;
    e.erase("spawn_error");
  });
}

void reap(const std::string& label, Job& job) {
  if (!job.child) return;
  // Seen ended without being reaped, so that its id stays its own until the record is gone.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(job.child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
          0 ||
      info.si_pid == 0) {
    return;
  }
  forget(job);
  auto done = job.child->try_wait();
  if (!done || !*done) return;
  const base::ExitStatus status = **done;
  const int pid = static_cast<int>(job.child->pid());
  job.child.reset();
  set_job(label, [&](base::json& e) {
    if (e.value("pid", base::json()) == base::json(pid)) e["pid"] = nullptr;
    e["last_exit_status"] = status.code ? *status.code : -status.signal.value_or(0);
  });
}

// What the daemon sleeps on between its passes, so that it wakes only when there is work: a
// change of its state file (a job loaded, unloaded or kicked), a removal or move of the state
// folder, a connection to a job that is not running, a job's exit, or SIGTERM. Where the
// kernel cannot watch the folder, the daemon looks again every tick instead.
class WorkSignals {
 public:
  WorkSignals() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      m_wake_read = base::UniqueFd(pipe[0]);
      m_wake_write = base::UniqueFd(pipe[1]);
      g_wake_fd = m_wake_write.get();
    }
    struct sigaction changed {};
    changed.sa_handler = child_changed;
    changed.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigemptyset(&changed.sa_mask);
    ::sigaction(SIGCHLD, &changed, nullptr);
    m_watch = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (m_watch.valid() &&
        ::inotify_add_watch(m_watch.get(), state_dir().c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      m_watch.reset();
    }
  }
  ~WorkSignals() { g_wake_fd = -1; }
  WorkSignals(const WorkSignals&) = delete;
  WorkSignals& operator=(const WorkSignals&) = delete;

  // Returns once there may be work. The daemon's own writes of the state file wake it once
  // more; that pass changes nothing and the next wait sleeps.
  void wait(const std::map<std::string, Job>& jobs) {
    // A job whose start failed leaves its socket readable: it is tried again at the tick's
    // pace, not in a busy loop.
    const bool start_failed = std::any_of(jobs.begin(), jobs.end(), [](const auto& entry) {
      const Job& job = entry.second;
      return !job.child && job.listen_fd.valid() && readable(job.listen_fd.get());
    });
    if (!m_watch.valid() || !m_wake_read.valid() || start_failed) {
      std::this_thread::sleep_for(kTick);
      return;
    }
    while (true) {
      std::vector<pollfd> fds = {{m_wake_read.get(), POLLIN, 0}, {m_watch.get(), POLLIN, 0}};
      // A running job accepts on its socket itself.
      for (const auto& [label, job] : jobs) {
        if (!job.child && job.listen_fd.valid()) fds.push_back({job.listen_fd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::this_thread::sleep_for(kTick);
        return;
      }
      const bool woken = (fds[0].revents & POLLIN) != 0;
      if (woken) drain(m_wake_read.get());
      const bool watched = (fds[1].revents & POLLIN) != 0 && state_changed();
      const bool connected =
          std::any_of(fds.begin() + 2, fds.end(), [](const pollfd& p) { return p.revents != 0; });
      if (woken || watched || connected) return;
    }
  }

 private:
  static void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  // Reads the pending folder events: whether one is about the state file or the folder itself
  // (the lock files next to it change with every read of any state).
  bool state_changed() {
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_watch.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string_view name =
            event->len > 0 ? std::string_view(event->name) : std::string_view();
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) != 0 ||
            name == kStateFile) {
          relevant = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return relevant;
  }

  base::UniqueFd m_wake_read;
  base::UniqueFd m_wake_write;
  base::UniqueFd m_watch;
};

}  // namespace

base::json* job_in(base::json& state, std::string_view domain, std::string_view label) {
  auto in = [](base::json* object, std::string_view key) -> base::json* {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  };
  base::json* entry = in(in(in(&state, "domains"), domain), label);
  return entry != nullptr && platform::launchd_job::sound(*entry) ? entry : nullptr;
}

int exec_traced(const std::vector<std::string>& argv) {
  if (argv.empty()) return 64;
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "zorv-launchd: cannot be held at the exec: %s\n", std::strerror(errno));
    return 126;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::fprintf(stderr, "zorv-launchd: %s: %s\n", args[0], std::strerror(errno));
  return 127;
}

int daemon_main() {
  auto lock = base::open_fd(lock_path(), O_RDWR | O_CREAT, 0600);
  if (!lock || !base::lock_exclusive(lock->get(), base::LockMode::kNonBlocking)) return 0;
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  ::sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  // Tells a waiting `ensure_daemon_running` that a daemon serves.
  (void)base::write_file(pid_path(), std::to_string(::getpid()), 0644);
  g_state_folder = base::UniqueFd(::open(state_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ::signal(SIGPIPE, SIG_IGN);
  WorkSignals signals;
  std::map<std::string, Job> jobs;
  std::uint64_t ticks = 0;
  for (;; ++ticks) {
    if (g_stop_requested != 0 || !state_folder_remains()) break;
    base::json system = base::json::object();
    if (auto state = read_state(kState); state && state->is_object()) {
      const base::json& domains = (*state)["domains"];
      if (domains.is_object() && domains.contains("system") && domains["system"].is_object()) {
        system = domains["system"];
      }
    }
    // A damaged job entry (platform::launchd_job::sound) counts as not loaded.
    auto loaded_job = [](const base::json& entry) {
      return platform::launchd_job::sound(entry) &&
             base::member_as<bool>(entry, "loaded").value_or(false);
    };
    // Jobs that are no longer loaded lose their socket and their running instance.
    for (auto it = jobs.begin(); it != jobs.end();) {
      const base::json* entry = base::find_member(system, it->first);
      const bool loaded = entry != nullptr && loaded_job(*entry);
      if (loaded) {
        ++it;
        continue;
      }
      stop_child(it->second);
      ::unlink(
          (socket_dir() / platform::launchd_job::listening_marker(it->second.service)).c_str());
      ::unlink((socket_dir() / (it->second.service + ".sock")).c_str());
      set_job(it->first, [](base::json& e) { e["pid"] = nullptr; });
      it = jobs.erase(it);
    }
    for (const auto& [label, entry] : system.items()) {
      if (!loaded_job(entry)) continue;
      const base::json services = entry.value("mach_services", base::json::array());
      if (!services.is_array() || services.empty() || !services[0].is_string()) continue;
      auto [it, fresh] = jobs.try_emplace(label);
      Job& job = it->second;
      job.exec_path = entry.value("exec_path", "");
      job.arguments.clear();
      if (const auto it = entry.find("arguments"); it != entry.end() && it->is_array()) {
        for (const auto& argument : *it) {
          if (argument.is_string()) job.arguments.push_back(argument.get<std::string>());
        }
      }
      if (fresh || !job.listen_fd.valid()) {
        job.service = services[0].get<std::string>();
        job.listen_fd = bind_service(job.service);
        if (!job.listen_fd.valid()) continue;
      }
      reap(label, job);
      const std::string kick = entry.value("kick_token", "");
      const bool kicked = !kick.empty() && kick != entry.value("run_token", "");
      if (kicked && job.child) stop_child(job);
      if (!job.child && (kicked || readable(job.listen_fd.get()))) {
        start(label, job, kicked ? kick : entry.value("run_token", ""));
      }
    }
    signals.wait(jobs);
  }
  for (auto& [label, job] : jobs) stop_child(job);
  return 0;
}

int stop_daemon() {
  // Opened without O_CREAT: with no lock file no daemon ever ran in this sandbox.
  auto lock = base::open_fd(lock_path(), O_RDWR);
  if (!lock) return 0;
  const auto asked = std::chrono::steady_clock::now();
  // The daemon holds the lock for as long as it runs: once this process gets it, the daemon
  // has stopped its jobs and ended.
  while (!base::lock_exclusive(lock->get(), base::LockMode::kNonBlocking)) {
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (waited > kDaemonStopLimit + kDaemonKillWait) return 1;
    if (const auto pid = announced_daemon()) {
      ::kill(*pid, waited < kDaemonStopLimit ? SIGTERM : SIGKILL);
    }
    std::this_thread::sleep_for(kTick);
  }
  return 0;
}

void ensure_daemon_running() {
  {
    auto lock = base::open_fd(lock_path(), O_RDWR | O_CREAT, 0600);
    if (!lock) return;
    if (!base::lock_exclusive(lock->get(), base::LockMode::kNonBlocking)) return;  // it runs
  }
  ::unlink(pid_path().c_str());
  auto child = spawn_detached({"zorv-launchd", "daemon"});
  if (!child) return;
  // Wait until a daemon announces itself (this one, or one that won a race with it), so a
  // caller that goes on to connect finds it serving. Probing the lock here would make the
  // starting daemon lose it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && !announced_daemon_alive()) {
    std::this_thread::sleep_for(kTick);
  }
  if (auto done = child->try_wait(); done && !*done) child->release();
}

}  // namespace zorv_sim::launchd
