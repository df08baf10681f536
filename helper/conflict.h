// Take-over from the sibling application's tunnel cores: before its own core starts, the
// helper stops the cores that the other application's helper runs (by SIGTERM only; a core
// that does not end within 5 s fails the start). Runs under the start lock; no state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "helper/files.h"

namespace zorv_tun::helper::macos::conflict {

struct ProcInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::filesystem::path exe;
  std::optional<std::filesystem::path> parent_exe;
};

struct Sibling {
  std::filesystem::path support_dir;  // this machine's path
  std::string helper_name;
  std::string display_name;
};

// The other application, from this helper's own support folder (its macOS form); nothing for
// an unknown folder.
std::optional<Sibling> sibling_of(std::string_view own_support_dir);

// (pid, ppid) pairs of "ps -axo pid=,ppid=" output; unparsable lines skipped.
std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_ps_pairs(std::string_view output);

// "runtime"/<64 hex>/"sing-box" exactly, below the sibling's support folder.
bool is_kernel_path(const std::filesystem::path& exe, const std::filesystem::path& support_dir);

// The sibling cores among the processes: kernel path and a parent running the sibling helper.
std::vector<std::pair<std::uint32_t, std::filesystem::path>> select_kernels(
    const std::vector<ProcInfo>& processes, const Sibling& sibling);

// Nothing found (nullopt), the sibling's display name when its cores were stopped, or an
// error text. `own_support_dir` is this machine's path of the helper's support folder; the wait
// for the stopped cores to end runs on `clock`.
TextResult<std::optional<std::string>> take_over(const std::filesystem::path& own_support_dir,
                                                 base::Clock& clock);

}  // namespace zorv_tun::helper::macos::conflict
