// The network services of a user's machine as the networksetup stand-in keeps them in its
// state file ("networksetup.json"), for the tests that set the system proxy and put it back.
// Plain values; any thread.
#pragma once

#include <string>

#include "base/json.h"

namespace zorv_sim::testing {

// One proxy setting as the networksetup stand-in stores it, and one switched off with no
// server.
base::json proxy(bool enabled, const std::string& server, int port);
base::json off();
// A user with a company web proxy and an automatic configuration on Wi-Fi, a disabled secure
// proxy with a server on Ethernet, and a disabled service that nobody may touch: every kind of
// setting a restore writes.
base::json users_services();

}  // namespace zorv_sim::testing
