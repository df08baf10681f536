/*
 * Runs a system tool and reduces the outcome to success or a text. run_command_within spawns the
 * child, takes its time limit from budget_within and polls until the child ends or the limit
 * passes; system_text words the failures of the calls themselves.
 */
#include "helper/dns/command.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "base/process.h"
#include "base/sandbox.h"

namespace zorv_tun::helper::macos {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

milliseconds budget_within(Deadline deadline, milliseconds cap) {
  if (!deadline) return cap;
  const auto now = steady_clock::now();
  // Returning here keeps the subtraction below positive; with 0.3 ms left the result is 1 ms, with
  // 2 s left and a cap of 1500 ms it is 1500 ms.
  if (*deadline <= now) return milliseconds(0);
  // Rounded up so that a deadline a fraction of a millisecond away is not read as passed.
  const auto left = std::chrono::ceil<milliseconds>(*deadline - now);
  return std::min(left, cap);
}

std::string system_text(const base::Error& error) {
  if (error.sys_errno != 0) return std::strerror(error.sys_errno);
  return error.message;
}

TextResult<void> run_command_within(std::string_view program, const std::vector<std::string>& args,
                                    Deadline deadline) {
  base::Command command;
  command.argv.push_back(base::sandbox::system_path(program).string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.in = base::Stdio::inherit();
  command.out = base::Stdio::null();
  command.err = base::Stdio::null();
  auto child = base::Child::spawn(command);
  if (!child) return base::fail(system_text(child.error()));

  const auto end = steady_clock::now() + budget_within(deadline, kToolBudget);
  for (;;) {
    // Polled before the time check, so a tool that has already ended reports its own status even
    // when the budget is zero.
    auto status = child->try_wait();
    if (!status) return base::fail(system_text(status.error()));
    if (*status) {
      if ((*status)->success()) return {};
      return base::fail(fmt::format(kExitStatusText, (*status)->describe()));
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows ends soon and leaves
    // no zombie.
    if (steady_clock::now() >= end) {
      (void)child->kill(SIGKILL);
      (void)child->wait();
      return base::fail(std::string(kCommandTimedOut));
    }
    std::this_thread::sleep_for(kToolPoll);
  }
}

}  // namespace zorv_tun::helper::macos
