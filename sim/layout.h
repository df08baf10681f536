// Lays out a sandbox root: the folders of a Mac's file system that the programs use, the
// tool simulators linked at their macOS paths, the real procps tools at "/bin/ps" and
// "/usr/bin/pgrep", the bundle mimic at "/Applications/zorv-cli.app", a user home, and
// the simulators' initial state (a plausible Mac).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorv_sim {

struct LayoutOptions {
  // The build folder holding "zorv-sim" and "zorv-cli.app".
  std::filesystem::path build_dir;
  // The simulator program in the build folder's sim/ that the tools link to.
  std::string sim_program = "zorv-sim";
};

base::Result<void> lay_out_sandbox(const std::filesystem::path& root, const LayoutOptions& options);

// The macOS paths linked to the multi-call simulator.
const std::vector<std::string>& simulated_tool_paths();

}  // namespace zorv_sim
