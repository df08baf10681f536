// A fresh sandbox for one test: a temporary root laid out as `zorv-sim init` does, with the
// owners and modes of a real machine (sim/layout.h) and a home of its own user, with
// ZORV_SANDBOX_ROOT and HOME pointing into it while the object lives. Afterwards, however the
// test ended, the sandbox's launchd stand-in and the jobs it started are stopped and the
// folder is removed whole. One per test process at a time (it sets the process environment).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "sim/layout.h"

namespace zorv_sim::testing {

// The build folder, from ZORV_BUILD_DIR (set by ctest for every test).
std::filesystem::path build_dir();

// The stand-ins' own tests call this before making a sandbox, so that the sandbox links the
// sanitized builds of the stand-in programs; every other test runs the plain builds, which
// start many times faster.
void use_sanitized_standins();

// The user that the tests run the application as when they run as root: "nobody", a member of
// the sandbox's administrators' group.
inline constexpr uid_t kUserId = 65534;
inline constexpr gid_t kUserGroup = 65534;

class SandboxEnv {
 public:
  SandboxEnv();
  ~SandboxEnv();
  SandboxEnv(const SandboxEnv&) = delete;
  SandboxEnv& operator=(const SandboxEnv&) = delete;

  const std::filesystem::path& root() const { return m_root; }
  const std::filesystem::path& home() const { return m_home; }
  // $HOME/Library/Application Support/org.zorv.client (created).
  std::filesystem::path app_data_dir() const;
  std::filesystem::path state_dir() const;  // <root>/var/db/zorv-standin
  // Writes a simulator's knob file.
  void set_knobs(std::string_view tool, const base::json& knobs) const;
  base::json state(std::string_view name) const;
  // The stub core inside the bundle mimic, as this machine's path.
  std::filesystem::path stub_core() const;

  // The sandbox's user (kUserId with the home) when the test runs as root, else the test's own
  // user: the one a program run through `as_user` runs as.
  const SandboxUser& user() const { return m_user; }
  // The launchd "gui/<uid>" domain of that user.
  std::string user_domain() const;
  // Readies the sandbox for a program of the user: applies the machine's owners and modes
  // again (what a test wrote into the home as root becomes the user's) and starts the launchd
  // stand-in as root, as the machine's own launchd is, so that the user's programs reach
  // root's jobs through it.
  void prepare_for_user() const;
  // The command, run as the user (setpriv with the user's ids and the administrators' group)
  // when this process is root; unchanged otherwise.
  base::Command as_user(base::Command command) const;

  // Ends the child process of a death test. Such a child runs the test again, fixture and
  // sandbox included, and ends without running destructors: it removes its own sandbox
  // first, then exits with `status` at once. (In a forked child the sandbox is the parent's,
  // and stays.)
  [[noreturn]] void exit_child(int status) const;

 private:
  pid_t m_owner;
  std::filesystem::path m_root;
  std::filesystem::path m_home;
  SandboxUser m_user;
};

}  // namespace zorv_sim::testing
