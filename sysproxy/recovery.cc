/*
 * Chooses what to do about a proxy lease left behind: restore, leave alone, or treat as already
 * restored. It also lets the owner's process group finish first, since its late calls could still
 * change settings.
 */
#include "sysproxy/recovery.h"

#include <unistd.h>

#include "base/process.h"

namespace zorv_cli_lib::proxy::recovery {

Decision decide(const std::vector<std::string>& active,
                const std::optional<std::string>& backup_endpoint,
                const std::string& lease_endpoint, std::uint32_t unfinished) {
  // Checked first: a half-finished restore may no longer show the lease's endpoint.
  if (unfinished > 0) return Decision::restore();
  for (const std::string& endpoint : active) {
    if (endpoint == lease_endpoint) return Decision::restore();
  }
  const std::optional<std::string> current = first_endpoint(active);
  if (current) {
    if (backup_endpoint && *backup_endpoint == *current) return Decision::already_restored();
    return Decision::leave_alone(current);
  }
  if (!backup_endpoint) return Decision::already_restored();
  // The backup had a proxy but none is on now, so the switched-off state is kept.
  return Decision::leave_alone(std::nullopt);
}

bool owner_calls_running(std::uint32_t owner_pid) {
  const auto group = static_cast<pid_t>(owner_pid);
  // Zero, negative values and our own group would make the wait pointless.
  if (group <= 0 || group == ::getpid() || group == ::getpgrp()) return false;
  return base::process_group_exists(group);
}

void wait_for_owner_calls(const std::function<bool()>& running, base::Clock& clock) {
  // Bounds the wait if the group never ends.
  const auto give_up = clock.now() + kOwnerCallsLimit;
  while (running() && clock.now() < give_up) clock.sleep_for(kOwnerCallsPoll);
}

std::optional<std::string> first_endpoint(const std::vector<std::string>& active) {
  if (active.empty()) return std::nullopt;
  return active.front();
}

std::string debug_form(const std::optional<std::string>& endpoint) {
  if (!endpoint) return "None";
  std::string out = "Some(\"";
  for (const char c : *endpoint) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace zorv_cli_lib::proxy::recovery
