// The job record of the launchd stand-in's state ("launchd.json"), shared by the programs that
// keep it: the service-management stand-in (service_management.cc) and the launchd simulator
// (sim/launchd, sim/tools/launchctl.cc). Header-only, so that the simulator, which links base
// alone, reads records by the same rule. Plain functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/json.h"

namespace platform::launchd_job {

// Whether `entry` is a job record every reader can take as it is: an object whose known
// members, where present, have their types. Any other entry is a damaged record, which
// readers treat as absent and the next registration replaces whole; it never throws.
inline bool sound(const base::json& entry) {
  if (!entry.is_object()) return false;
  for (const auto& [key, value] : entry.items()) {
    bool right = true;
    if (key == "registered" || key == "loaded") {
      right = value.is_boolean();
    } else if (key == "status" || key == "last_exit_status") {
      right = base::member_as<int>(entry, key).has_value();
    } else if (key == "pid") {
      // A process id is signalled: 0 or a negative one would reach a whole process group.
      right = value.is_null() || base::member_as<int>(entry, key).value_or(0) > 0;
    } else if (key == "plist" || key == "program" || key == "exec_path" || key == "run_token" ||
               key == "kick_token" || key == "spawn_error") {
      right = value.is_string();
    } else if (key == "mach_services") {
      right = value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& service) {
                return service.is_string();
              });
    }
    if (!right) return false;
  }
  return true;
}

// The file the daemon lays beside a service's socket once the socket listens. The socket's
// own file appears at its bind, a moment before it listens, and a connection in that moment
// is refused; a registration waits for this one instead.
inline std::string listening_marker(std::string_view service) {
  return std::string(service) + ".listening";
}

}  // namespace platform::launchd_job
