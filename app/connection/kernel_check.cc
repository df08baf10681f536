/*
 * Picks a core executable, runs its configuration check as a child process and reduces the result
 * to passed, failed with a text, or unavailable. The exit status alone decides between passed and
 * failed; the output only supplies the failure text. Having no core to ask is kept apart from a
 * core that refuses or cannot be run. The asynchronous form runs the same blocking function on the
 * runtime's pool.
 */
#include "app/connection/kernel_check.h"

#include <fmt/format.h>
#include <string.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"

namespace zorv_cli_lib::kernel_check {

namespace {

// The error_code overload does not throw on a file system error, so an unreadable or missing path
// simply counts as no file. Execute permission is not looked at; a file without it is chosen and
// then fails to start.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// sigabbrev_np gives the name without its prefix ("KILL" for 9) and null for a number it does not
// know.
std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::string("unknown signal");
}

}  // namespace

std::string describe_exit(std::optional<int> code, std::optional<int> signal) {
  // An exit code wins if both values are set.
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) return fmt::format("signal: {} ({})", *signal, signal_name(*signal));
  return "exit status: unknown";
}

std::optional<std::filesystem::path> find_binary(const std::filesystem::path& preferred,
                                                 const std::filesystem::path& folder) {
  if (names_regular_file(preferred)) return preferred;
  // The view is copied to a string because getenv needs a terminated name. An empty value or one
  // naming no regular file falls through to the folder.
  if (const char* named = std::getenv(std::string(kCoreVariable).c_str()); named != nullptr) {
    std::filesystem::path path(named);
    if (names_regular_file(path)) return path;
  }
  std::filesystem::path in_folder = folder / "bin" / "sing-box";
  // Without the empty check, an empty folder would give the relative path bin/sing-box and pick up
  // a file from the current directory.
  if (!folder.empty() && names_regular_file(in_folder)) return in_folder;
  return std::nullopt;
}

CheckOutcome check(const std::filesystem::path& preferred, const std::filesystem::path& folder,
                   const std::filesystem::path& config, std::chrono::milliseconds timeout) {
  std::optional<std::filesystem::path> core = find_binary(preferred, folder);
  if (!core) return CheckOutcome::unavailable();

  base::Command command;
  command.argv = {core->string(), "check", "-c", config.string()};
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto output = base::run(command, timeout);
  if (!output) {
    if (output.error().kind == base::ErrorKind::kTimedOut) {
      return CheckOutcome::failed(std::string(kTimeoutText));
    }
    return CheckOutcome::failed(fmt::format(kCannotRunFormat, output.error().text()));
  }
  // Warnings printed by a successful run are dropped here.
  if (output->status.success()) return CheckOutcome::passed();

  const std::string err = base::lossy_utf8(output->err);
  std::string text(base::trim_unicode_space(err));
  // Standard output is used only when standard error is blank after trimming, and the exit
  // description only when both are.
  if (text.empty()) {
    const std::string out = base::lossy_utf8(output->out);
    text = std::string(base::trim_unicode_space(out));
  }
  if (text.empty()) {
    text = fmt::format(kExitCodeFormat, describe_exit(output->status.code, output->status.signal));
  }
  // Cuts by characters, not bytes: 400 three-byte characters keep 1200 bytes.
  return CheckOutcome::failed(std::string(base::utf8_prefix(text, kMaxFailureChars)));
}

// The paths are taken by value and moved into the job, so the caller's own may be gone before it
// runs. The default time limit applies.
std::future<CheckOutcome> check_async(base::Runtime& runtime, std::filesystem::path preferred,
                                      std::filesystem::path folder, std::filesystem::path config) {
  return runtime.spawn_blocking(
      [preferred = std::move(preferred), folder = std::move(folder), config = std::move(config)] {
        return check(preferred, folder, config);
      });
}

}  // namespace zorv_cli_lib::kernel_check
