// The helper's bounded tool runner: runs a system tool for its exit status only, for at most
// 1.5 s or until the caller's deadline, whichever is nearer, and kills it at that limit. The
// DNS restore and the helper's start and stop paths call it from their own threads; it keeps
// no state and blocks its caller for at most the budget plus the time to kill and reap.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorv_tun::helper::macos {

// An operation that fails with a plain text, the form the helper's replies and notes carry.
template <typename T>
using TextResult = base::Result<T, std::string>;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline constexpr std::chrono::milliseconds kToolBudget{1500};
inline constexpr std::chrono::milliseconds kToolPoll{20};

inline constexpr std::string_view kExitStatusText = "退出状态 {}";
inline constexpr std::string_view kCommandTimedOut = "命令超时，已终止";

// Starts `program` (its macOS path, mapped into the sandbox) with `args`, standard output and
// error on the null device and standard input inherited, and waits for it: success on exit
// status 0, else "退出状态 …", "命令超时，已终止" when the budget ran out (the tool is then
// killed and reaped), or the system's error text when it cannot be started or waited for. A
// deadline that has already passed still starts the tool and kills it unless it has ended.
TextResult<void> run_command_within(std::string_view program, const std::vector<std::string>& args,
                                    Deadline deadline);

// The time left until the deadline (zero once it has passed), capped at `cap`; `cap` itself
// without a deadline.
std::chrono::milliseconds budget_within(Deadline deadline, std::chrono::milliseconds cap);

// The operating system's own text of a base error: strerror when it came from a system call.
std::string system_text(const base::Error& error);

}  // namespace zorv_tun::helper::macos
