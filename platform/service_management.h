// Stand-in for the macOS service-management interface (SMAppService): status, register and
// unregister of a per-user agent or a system daemon whose property list ships in the running
// application's bundle ("Contents/Library/LaunchAgents", "Contents/Library/LaunchDaemons").
// Registrations live in the launchd stand-in's state file ("launchd.json" beside the simulators'
// state), so the launchctl simulator sees the jobs; a knob file ("knobs/smappservice.json") makes
// the class absent ("unavailable"), registration need approval ("requires_approval"), registration
// or unregistration fail ("register_error", "unregister_error"), launchd skip loading the job
// ("no_load"), the status read as a fixed value ("status") or another bundle stand for the
// running one ("bundle", a folder path on this machine). Daemons have their own knobs
// "daemon_status", "daemon_register_error" and "daemon_unregister_error" (an object
// {"domain", "code", "description"}; with "still_registers" the registration happens all the
// same); approval and "no_load" are shared. A registered
// daemon becomes a job of launchd's system domain whose Mach service (its label) the launchd
// stand-in listens on (sim/launchd). Blocking file I/O; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace platform::service_management {

// The raw status values of the service-management interface.
inline constexpr int kNotRegistered = 0;
inline constexpr int kEnabled = 1;
inline constexpr int kRequiresApproval = 2;
inline constexpr int kNotFound = 3;

inline constexpr std::string_view kStateName = "launchd";
inline constexpr std::string_view kKnobName = "smappservice";

// Whether the class exists on this system.
bool available();
int agent_status(std::string_view plist_name);
// The error is the system's localized description.
base::Result<void, std::string> register_agent(std::string_view plist_name);
base::Result<void, std::string> unregister_agent(std::string_view plist_name);
// An error of the interface: its domain, code and localized description.
struct ServiceError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};
inline constexpr std::string_view kErrorDomain = "SMAppServiceErrorDomain";

int daemon_status(std::string_view plist_name);
// Registers the daemon; once launchd has loaded it, its service socket exists on return.
base::Result<void, ServiceError> register_daemon(std::string_view plist_name);
base::Result<void, ServiceError> unregister_daemon(std::string_view plist_name);

// The main bundle's path, as the system reports it: the folder above "Contents" for an
// executable in "<bundle>/Contents/MacOS", else the executable's own folder (the knob
// "bundle" stands in for it).
std::filesystem::path main_bundle_path();

// Opens the Login Items settings page; the stand-in counts the openings in its state.
void open_login_items();

// The launchd stand-in's state, read and changed under its lock. A missing file reads as
// an empty object. Shared with the launchctl simulator.
base::Result<base::json> read_launchd_state();
base::Result<void> update_launchd_state(const std::function<void(base::json& state)>& change);

// "gui/<uid>", the per-user launchd domain of this process's real user.
std::string user_domain();

}  // namespace platform::service_management
