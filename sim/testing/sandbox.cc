#include "sim/testing/sandbox.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "sim/layout.h"

namespace zorv_sim::testing {

namespace {

using namespace std::chrono_literals;

bool g_sanitized_standins = false;

// Ends the sandbox's launchd stand-in, which stops the jobs it started, before the folder
// goes: a daemon that is still writing its state while the folder is removed makes the
// removal fail and then runs for ever over the half-removed folder.
void stop_launchd(const std::filesystem::path& root) {
  // The daemon's lock file exists once a daemon was ever started here.
  std::error_code ec;
  if (!std::filesystem::exists(root / "var/db/zorv-standin/launchd-daemon.lock", ec)) return;
  const auto sim = std::filesystem::read_symlink(root / "bin/launchctl", ec);
  if (ec) {
    ADD_FAILURE() << "sandbox " << root << ": no launchctl link to stop launchd with";
    return;
  }
  base::Command command{.argv = {sim.string(), "zorv-launchd", "stop"}};
  command.env = base::current_environment();
  base::set_env_entry(*command.env, "ZORV_SANDBOX_ROOT", root.string());
  auto stopped = base::run(command, 60s);
  if (!stopped || !stopped->status.success()) {
    ADD_FAILURE() << "sandbox " << root << ": the launchd stand-in did not stop"
                  << (stopped ? "" : ": " + stopped.error().message);
  }
}

// Ends every process whose program lies in the sandbox. A core whose application a failed
// test killed is nobody's child any more, and would otherwise run on over a removed folder.
// Each is signalled through a descriptor of its own, taken before its program is read once
// more: a process id that an unrelated process took in between is never signalled.
void stop_programs_inside(const std::filesystem::path& root) {
  std::error_code ec;
  // The kernel names a program by its real path.
  const auto real_root = std::filesystem::weakly_canonical(root, ec);
  const std::string prefix = (ec ? root : real_root).string() + "/";
  const auto program_of = [](const std::string& pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).string();
  };
  std::vector<base::UniqueFd> ending;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string program = program_of(pid);
    if (!program.starts_with(prefix)) continue;
    base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0)));
    if (!process.valid() || program_of(pid) != program) continue;
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0) {
      ending.push_back(std::move(process));
    }
  }
  // A process's descriptor becomes readable once it has ended.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const auto& process : ending) {
    pollfd ended{.fd = process.get(), .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) {
      ADD_FAILURE() << "sandbox " << root << ": a program of it did not end";
    }
  }
}

// Removes the folder whole. A process of the sandbox that has not ended yet may still add a
// file while the tree is removed, which fails the removal of its folder: try again until
// nothing is left.
void remove_tree(const std::filesystem::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::error_code ec;
  for (;;) {
    std::filesystem::remove_all(root, ec);
    if (!std::filesystem::exists(root)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "sandbox " << root << " could not be removed: " << ec.message();
}

}  // namespace

void use_sanitized_standins() { g_sanitized_standins = true; }

std::filesystem::path build_dir() {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  // Run by hand from the build folder's test binary location.
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  for (auto p = self.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (std::filesystem::exists(p / "CMakeCache.txt")) return p;
  }
  return {};
}

SandboxEnv::SandboxEnv() : m_owner(::getpid()) {
  char tmpl[] = "/tmp/zorv-sandbox-XXXXXX";
  char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    ADD_FAILURE() << "cannot create a sandbox folder";
    return;
  }
  m_root = made;
  m_home = m_root / "Users" / "tester";
  m_user = ::geteuid() == 0 ? SandboxUser{kUserId, kUserGroup, m_home}
                            : SandboxUser{::getuid(), ::getgid(), m_home};
  const bool use_sanitized = g_sanitized_standins;
  LayoutOptions options{.build_dir = build_dir(), .user = m_user};
  if (use_sanitized) options.sim_program = "zorv-sim-sanitized";
  auto laid = lay_out_sandbox(m_root, options);
  if (!laid) ADD_FAILURE() << "sandbox layout: " << laid.error().message;
  if (use_sanitized) {
    // The bundle's files are links to the build's: replace the link, never write through it.
    const auto sanitized_stub = build_dir() / "sim" / "zorv-stub-core-sanitized";
    std::error_code ec;
    std::filesystem::remove(stub_core(), ec);
    std::filesystem::create_hard_link(sanitized_stub, stub_core(), ec);
    if (ec) std::filesystem::copy_file(sanitized_stub, stub_core(), ec);
    if (ec) ADD_FAILURE() << "sanitized stub core: " << ec.message();
  }
  ::setenv("ZORV_SANDBOX_ROOT", m_root.c_str(), 1);
  ::setenv("HOME", m_home.c_str(), 1);
}

SandboxEnv::~SandboxEnv() {
  ::unsetenv("ZORV_SANDBOX_ROOT");
  if (m_root.empty()) return;
  stop_launchd(m_root);
  stop_programs_inside(m_root);
  remove_tree(m_root);
}

void SandboxEnv::exit_child(int status) const {
  if (::getpid() == m_owner) {
    stop_launchd(m_root);
    stop_programs_inside(m_root);
    remove_tree(m_root);
  }
  std::_Exit(status);
}

std::filesystem::path SandboxEnv::app_data_dir() const {
  auto dir = m_home / "Library" / "Application Support" / "org.zorv.client";
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path SandboxEnv::state_dir() const { return m_root / "var/db/zorv-standin"; }

void SandboxEnv::set_knobs(std::string_view tool, const base::json& knobs) const {
  auto path = state_dir() / "knobs" / (std::string(tool) + ".json");
  // Knobs are the machine's, for every user's simulators to read.
  auto written = base::write_file(path, knobs.dump(2), 0644);
  if (!written) ADD_FAILURE() << written.error().message;
}

base::json SandboxEnv::state(std::string_view name) const {
  auto text = base::read_file(state_dir() / (std::string(name) + ".json"));
  if (!text) return base::json();
  auto value = base::parse_json(*text);
  return value ? *value : base::json();
}

std::string SandboxEnv::user_domain() const { return "gui/" + std::to_string(m_user.uid); }

void SandboxEnv::prepare_for_user() const {
  auto applied = apply_permissions(m_root, m_user);
  if (!applied) ADD_FAILURE() << "sandbox permissions: " << applied.error().message;
  std::error_code ec;
  const auto sim = std::filesystem::read_symlink(m_root / "bin/launchctl", ec);
  if (ec) {
    ADD_FAILURE() << "sandbox " << m_root << ": no launchctl link to start launchd with";
    return;
  }
  base::Command command{.argv = {sim.string(), "zorv-launchd", "ensure"}};
  command.env = base::current_environment();
  base::set_env_entry(*command.env, "ZORV_SANDBOX_ROOT", m_root.string());
  auto started = base::run(command, 60s);
  if (!started || !started->status.success()) {
    ADD_FAILURE() << "sandbox " << m_root << ": the launchd stand-in did not start";
  }
}

base::Command SandboxEnv::as_user(base::Command command) const {
  if (::geteuid() != 0) return command;
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_user.uid),
                                   "--regid=" + std::to_string(m_user.gid),
                                   "--groups=" + std::to_string(kAdminGroup), "--"};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  command.argv = std::move(argv);
  return command;
}

std::filesystem::path SandboxEnv::stub_core() const {
  return m_root / "Applications/zorv-cli.app/Contents/Resources/runtime/sing-box";
}

}  // namespace zorv_sim::testing
