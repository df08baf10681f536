// Small process and file helpers of the privileged helper: the private in-place file write
// and the probes of a process's start time and executable. Any thread; no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "helper/dns/command.h"
#include "helper/dns/diag.h"

namespace zorv_tun::helper::macos {

// Creates missing parent folders (0777 before the umask), opens the file for writing
// (created 0600 or truncated, never through a symbolic link in the last component), writes
// all bytes and syncs. An existing file keeps its mode.
base::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// The process start time as "/bin/ps -o lstart= -p PID" prints it; nothing when the process
// is gone or ps fails.
std::optional<std::string> ps_start(pid_t pid);

// The executable of a running process as this machine reports it; nothing when gone.
std::optional<std::filesystem::path> process_exe(pid_t pid);

// This process's own executable.
base::Result<std::filesystem::path> current_exe();

}  // namespace zorv_tun::helper::macos
