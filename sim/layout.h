// Lays out a sandbox root: the folders of a Mac's file system that the programs use, the
// tool simulators linked at their macOS paths, the real procps tools at "/bin/ps" and
// "/usr/bin/pgrep", the bundle mimic at "/Applications/zorv-cli.app", a user home, and
// the simulators' initial state (a plausible Mac).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorv_sim {

// The administrators' group of a sandbox, as on a Mac ("admin", 80): its members may change
// the network proxy settings, answer the administrator prompt and register launchd jobs.
inline constexpr gid_t kAdminGroup = 80;

// The user of a sandbox: the owner of its home.
struct SandboxUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // under the sandbox root
};

struct LayoutOptions {
  // The build folder holding "zorv-sim" and "zorv-cli.app".
  std::filesystem::path build_dir;
  // The simulator program in the build folder's sim/ that the tools link to.
  std::string sim_program = "zorv-sim";
  // The user whose home the layout makes; none lays out no home.
  std::optional<SandboxUser> user;
};

base::Result<void> lay_out_sandbox(const std::filesystem::path& root, const LayoutOptions& options);

// Gives the sandbox the owners and modes of a real machine: the root and the system folders
// are root's and read-only for others, the temporary folder is world-writable and sticky,
// the stand-ins' state is root's alone (the DNS of the dynamic store among it) except the
// proxy settings, the administrator prompt's record and launchd's jobs, which the
// administrators' group may change, and the user's home (created when missing) belongs to the
// user with everything in it. Safe to apply again, for example after a test wrote state as
// root. Owners change only when this process is root; otherwise only the modes are set.
base::Result<void> apply_permissions(const std::filesystem::path& root,
                                     const std::optional<SandboxUser>& user);

// The state files that the administrators' group may change ("<name>.json" and its lock).
const std::vector<std::string>& admin_states();

// The macOS paths linked to the multi-call simulator.
const std::vector<std::string>& simulated_tool_paths();

}  // namespace zorv_sim
