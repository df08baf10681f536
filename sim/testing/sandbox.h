// A fresh sandbox for one test: a temporary root laid out as `zorv-sim init` does, with
// ZORV_SANDBOX_ROOT and HOME pointing into it while the object lives. Afterwards, however the
// test ended, the sandbox's launchd stand-in and the jobs it started are stopped and the
// folder is removed whole. One per test process at a time (it sets the process environment).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"

namespace zorv_sim::testing {

// The build folder, from ZORV_BUILD_DIR (set by ctest for every test).
std::filesystem::path build_dir();

// The stand-ins' own tests call this before making a sandbox, so that the sandbox links the
// sanitized builds of the stand-in programs; every other test runs the plain builds, which
// start many times faster.
void use_sanitized_standins();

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

 private:
  std::filesystem::path m_root;
  std::filesystem::path m_home;
};

}  // namespace zorv_sim::testing
