/*
 * Stops the tunnel cores run by the sibling application's helper and waits for them to end.
 * take_over derives the sibling from its own support folder, lists pid pairs through ps, adds the
 * executable of each process and of its parent, and picks the cores from that. It signals them
 * once, then polls until they have all gone or the time is up. A pid is matched against its
 * executable path throughout, since the number alone may come to mean another process.
 */
#include "helper/conflict.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>

#include "base/process.h"
#include "base/sandbox.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "helper/trust.h"

namespace zorv_tun::helper::macos::conflict {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr auto kWait = seconds(5);

// Keeps the current environment but forces LC_ALL to C, so that the ps text parsed later does not
// vary with the locale.
base::Command ps_command(std::vector<std::string> args) {
  base::Command command;
  command.argv.push_back(base::sandbox::system_path("/bin/ps").string());
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  std::vector<std::string> env = base::current_environment();
  base::set_env_entry(env, "LC_ALL", "C");
  command.env = std::move(env);
  return command;
}

// A prefix test in both directions amounts to equality: /a/b/c starts with /a/b, but not the other
// way round, so those two differ.
bool same_path(const fs::path& a, const fs::path& b) {
  return trust::starts_with_components(a, b) && trust::starts_with_components(b, a);
}

// Signal 0 only probes and delivers nothing. A pid that now runs another executable counts as
// gone, and so does a zombie, which has ended and merely waits to be reaped.
bool gone(std::uint32_t pid, const fs::path& exe) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  auto now = process_exe(static_cast<pid_t>(pid));
  if (!now || !same_path(*now, exe)) return true;
  auto output = base::run(ps_command({"-o", "stat=", "-p", std::to_string(pid)}));
  // Without an answer from ps the core counts as still running, so doubt ends in the timeout
  // rather than in a false success.
  if (!output || !output->status.success()) return false;
  return base::text::trim(output->out).starts_with('Z');
}

}  // namespace

std::optional<Sibling> sibling_of(std::string_view own) {
  if (own == "/Library/Application Support/zorv-cli") {
    return Sibling{base::sandbox::system_path("/Library/Application Support/Zorv"), "zorv-helper",
                   "Zorv"};
  }
  if (own == "/Library/Application Support/Zorv") {
    return Sibling{base::sandbox::system_path("/Library/Application Support/zorv-cli"),
                   "zorv-cli-helper", "zorv-cli"};
  }
  return std::nullopt;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_ps_pairs(std::string_view output) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const std::string text = base::lossy_utf8(output);
  for (std::string_view line : base::text::lines_of(text)) {
    const auto words = base::text::words_of(line);
    if (words.size() < 2) continue;
    auto pid = base::text::parse_u32(words[0]);
    auto ppid = base::text::parse_u32(words[1]);
    if (pid && ppid) pairs.emplace_back(*pid, *ppid);
  }
  return pairs;
}

bool is_kernel_path(const fs::path& exe, const fs::path& support_dir) {
  if (!trust::starts_with_components(exe, support_dir)) return false;
  // What is left below the support folder must be exactly three parts:
  // runtime/<digest>/other/sing-box has four and is refused.
  const fs::path rest = exe.lexically_relative(support_dir);
  std::vector<std::string> parts;
  for (const auto& part : rest) parts.push_back(part.string());
  return parts.size() == 3 && parts[0] == "runtime" && trust::is_full_sha256(parts[1]) &&
         parts[2] == "sing-box";
}

std::vector<std::pair<std::uint32_t, fs::path>> select_kernels(
    const std::vector<ProcInfo>& processes, const Sibling& sibling) {
  std::vector<std::pair<std::uint32_t, fs::path>> kernels;
  for (const ProcInfo& info : processes) {
    if (!is_kernel_path(info.exe, sibling.support_dir)) continue;
    // The parent is matched by file name alone, whatever its folder; a parent whose executable
    // could not be read rules the process out.
    if (!info.parent_exe || info.parent_exe->filename() != sibling.helper_name) continue;
    kernels.emplace_back(info.pid, info.exe);
  }
  return kernels;
}

TextResult<std::optional<std::string>> take_over(const fs::path& own_support_dir,
                                                 base::Clock& clock) {
  auto sibling = sibling_of(base::sandbox::mac_path(own_support_dir).string());
  if (!sibling) return std::optional<std::string>();
  auto output = base::run(ps_command({"-axo", "pid=,ppid="}));
  if (!output) return base::fail(fmt::format("枚举进程失败：{}", output.error().message));
  if (!output->status.success()) return base::fail(std::string("枚举进程失败：ps 退出状态非零"));

  std::vector<ProcInfo> processes;
  for (auto [pid, ppid] : parse_ps_pairs(output->out)) {
    // A process may end between the ps listing and this lookup; it is then left out.
    auto exe = process_exe(static_cast<pid_t>(pid));
    if (!exe) continue;
    processes.push_back(ProcInfo{pid, ppid, *exe, process_exe(static_cast<pid_t>(ppid))});
  }
  std::vector<std::pair<std::uint32_t, fs::path>> waiting;
  for (auto& [pid, exe] : select_kernels(processes, *sibling)) {
    // Looked up again right before the signal, because the pid may have been reused since the
    // listing.
    auto now = process_exe(static_cast<pid_t>(pid));
    if (!now || !same_path(*now, exe)) continue;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    waiting.emplace_back(pid, exe);
  }
  if (waiting.empty()) return std::optional<std::string>();

  // One deadline covers all the cores and starts after the last signal, so the wait does not grow
  // with their number.
  const auto deadline = clock.now() + kWait;
  for (;;) {
    bool all_gone = true;
    for (const auto& [pid, exe] : waiting) {
      if (!gone(pid, exe)) {
        all_gone = false;
        break;
      }
    }
    // Tested before the deadline, so cores that end during the last sleep still count as stopped.
    if (all_gone) return std::optional<std::string>(sibling->display_name);
    if (clock.now() >= deadline) {
      return base::fail(
          fmt::format("{} 的隧道内核没有在 {} 秒内退出", sibling->display_name, kWait.count()));
    }
    clock.sleep_for(milliseconds(100));
  }
}

}  // namespace zorv_tun::helper::macos::conflict
