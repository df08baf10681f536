// Per-user launch agents shipped in the application bundle: register, check and unregister
// them through the service-management interface, and ask launchd whether an agent's job is
// loaded. Used by the proxy guard launch and by launch at login. Keeps no state; every call
// asks the system afresh. Blocking (tool runs, waits of up to about 2 s); any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"
#include "platform/helper_status.h"

namespace zorv_tun::privilege::agent {

template <typename T>
using AgentResult = base::Result<T, std::string>;

HelperStatus status(std::string_view plist_name);
AgentResult<HelperStatus> ensure_registered(std::string_view plist_name);
// Registers and, once enabled, makes sure launchd has the job (re-registering once); the
// short waits for launchd to load it run on `clock`.
AgentResult<HelperStatus> ensure_registered_loaded(std::string_view plist_name, base::Clock& clock);
AgentResult<void> unregister(std::string_view plist_name);
bool is_loaded(std::string_view plist_name);
bool job_loaded(std::string_view label);

// The launchd label of an agent: its plist name without a trailing ".plist".
std::string label_of(std::string_view plist_name);

}  // namespace zorv_tun::privilege::agent
