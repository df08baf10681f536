/*
 * Writes files with owner-only creation mode and asks the system about processes, by running ps or
 * by reading the links under /proc. The functions share no state; the writer and `current_exe`
 * report an error, while the two probes of another process reduce every failure to an empty
 * optional.
 */
#include "helper/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/utf8.h"
#include "tun/identity.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;

base::Result<void> write_private(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
    if (ec) {
      return base::fail(
          base::Error::from_errno(ec.value(), "create " + path.parent_path().string()));
    }
  }
  // The file is emptied here, so a failure further down leaves neither the old content nor, for
  // certain, the whole new one.
  base::UniqueFd fd = TRY(base::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (auto written = base::write_all(fd.get(), bytes); !written) {
    return base::fail(written.error().context(path.string()));
  }
  if (::fsync(fd.get()) != 0)
    return base::fail(base::Error::from_errno(errno, "sync " + path.string()));
  return {};
}

std::optional<std::string> ps_start(pid_t pid) {
  base::Command command;
  command.argv = {base::sandbox::system_path("/bin/ps").string(), "-o", "lstart=", "-p",
                  std::to_string(pid)};
  // Keeps the rest of the environment but fixes the locale, so the date text does not vary with
  // the language settings of the caller.
  std::vector<std::string> env = base::current_environment();
  base::set_env_entry(env, "LC_ALL", "C");
  command.env = std::move(env);
  auto output = base::run(command);
  if (!output || !output->status.success()) return std::nullopt;
  std::string text(base::trim_unicode_space(base::lossy_utf8(output->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<fs::path> process_exe(pid_t pid) {
  std::error_code ec;
  fs::path link = fs::path("/proc") / std::to_string(pid) / "exe";
  // Reads the link without resolving its target, so it works even when the executable is no longer
  // at that path.
  fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty()) return std::nullopt;
  // An executable replaced or removed after start is reported with " (deleted)".
  return target;
}

base::Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::Error::from_errno(ec.value(), "/proc/self/exe"));
  return target;
}

}  // namespace zorv_tun::helper::macos
