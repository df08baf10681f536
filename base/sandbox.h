// The sandbox root. The programs keep the literal macOS paths ("/usr/sbin/networksetup",
// "/Library/Application Support/zorv-cli", "/Applications/zorv-cli.app/...") in their code and
// texts; this module is the one place that turns such a path into the path used on this build,
// under the folder named by ZORV_SANDBOX_ROOT, and turns paths the kernel reports back into the
// literal form. Stateless apart from the environment; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::sandbox {

inline constexpr std::string_view kRootVariable = "ZORV_SANDBOX_ROOT";

// The sandbox root, or an error explaining why the programs must not start: the variable is
// unset, relative, "/" or does not name a folder.
Result<std::filesystem::path> root();

// Each program calls this first; on error it prints the message and exits.
Result<void> check_root();

// Maps an absolute system path to the path used on this build. Stops the process with a
// message when the root is unusable: reaching a real system tool by mistake is worse.
std::filesystem::path system_path(std::string_view mac_path);

// The per-user temporary folder of the user this process runs as (its effective user), as the
// system names it: "/var/folders/<uid>/T" on this build's machine. The system makes it for each
// user, private to that user; a caller checks it before trusting it.
std::filesystem::path user_temp_dir();

// The inverse: a path under the root becomes its literal system form; other paths are
// returned unchanged.
std::filesystem::path mac_path(const std::filesystem::path& host_path);

}  // namespace base::sandbox
