/*
 * Asks the kernel for the running executable through /proc/self/exe; once that file is unlinked,
 * the path ends in " (deleted)".
 */
#include "base/exe_path.h"

#include <cerrno>
#include <system_error>

namespace zorv_cli_lib::proxy {

base::Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::Error::from_errno(ec.value(), "read /proc/self/exe"));
  return path;
}

}  // namespace zorv_cli_lib::proxy
