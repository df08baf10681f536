// The helper's side of the XPC protocol: the listener on its Mach service with the peer
// code-signing requirement, and the dispatch of each request by its "method". Requests of
// different connections run in parallel on the connections' threads; every shared state is
// reached through the Supervisor.
#pragma once

#include <memory>
#include <string>

#include "helper/startup.h"
#include "helper/supervisor.h"
#include "platform/xpc.h"

namespace zorv_tun::helper::macos {

struct ServeOptions {
  std::string helper_build;  // lower-case hexadecimal code hash, or empty
  ExitFn exit;
  // Closed by every exit; "restart" closes it before its reply. Optional.
  std::shared_ptr<ExitGate> gate;
};

// Answers one request on `connection`.
void handle_message(const std::shared_ptr<Supervisor>& supervisor,
                    const std::shared_ptr<platform::xpc::ServerConnection>& connection,
                    const platform::xpc::Dictionary& request, const ServeOptions& options);

// Creates the listener, sets the requirement and serves for ever (exit 3 or 4 when the
// listener or the requirement cannot be set up).
[[noreturn]] void serve(const std::shared_ptr<Supervisor>& supervisor, const ServeOptions& options);

}  // namespace zorv_tun::helper::macos
