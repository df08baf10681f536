// A scripted privileged helper: a server of the XPC protocol for the tunnel client's tests,
// run inside the test process or as the program "zorv-fake-helper" that the launchd
// stand-in starts on the helper's service socket. Without a script it behaves like a helper:
// "start" runs the stub core on the configuration (with a controller on a free loopback port
// and a fresh secret), "status" reports it, "stop" ends it, "lease" is granted and held,
// "restart" stops the core and (as a program) exits with 75 after replying.
//
// The script is the knob file "fake-helper.json" of the sandbox, read on every request:
//   {"client_requirement": "<requirement text>",          (read once, at start)
//    "methods": {"<method>": <answer>},                    (every request of that method)
//    "queue": {"<method>": [<answer>, ...]}}               (one each, before "methods")
// where an answer is {"reply": {<key>: <value>}, "delay_ms": N, "action": "drop" | "exit",
// "exit_status": N}; a delay ends early when the helper shuts down. Values: a JSON string is a
// string, true/false a bool, an integer an int64, {"data": "<text>"} a data value, {"string_hex":
// "<hex>"} a string of any bytes. Every request is recorded in the state "fake-helper.json":
// {"calls": [method...], "configs": [text...], "leases": open count}. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "platform/xpc.h"

namespace zorv_tun::testing {

class FakeHelper {
 public:
  // Whether an unscripted "restart" ends the process (the program) or only the core.
  enum class Restart { kStaysUp, kExits };

  // Listens on the service (the socket launchd handed over, or a new one).
  // `before_serving` runs after the socket is bound and before the first connection is
  // accepted.
  static base::Result<std::unique_ptr<FakeHelper>> start(
      std::string_view service, Restart restart = Restart::kStaysUp,
      const std::function<base::Result<void>()>& before_serving = {});
  ~FakeHelper();

  // Stops listening, cuts short the scripted delays under way and ends the core.
  void shutdown();

  // A dictionary from the script's JSON form.
  static platform::xpc::Dictionary dictionary_of(const base::json& object);

 private:
  FakeHelper() = default;
  void handle(const std::shared_ptr<platform::xpc::ServerConnection>& connection,
              platform::xpc::Dictionary request);
  platform::xpc::Dictionary realistic(const std::string& method,
                                      const platform::xpc::Dictionary& request,
                                      const std::shared_ptr<platform::xpc::ServerConnection>& c);
  void stop_core();
  // Adds the running core's fields, as "start" and "status" both answer them. Called with
  // m_mutex held and a core running.
  void describe_core(platform::xpc::Dictionary& reply) const;

  std::unique_ptr<platform::xpc::Listener> m_listener;
  Restart m_restart = Restart::kStaysUp;
  std::mutex m_mutex;
  // Set by `shutdown`; a scripted delay waits on the condition, under m_mutex.
  bool m_stopping = false;
  std::condition_variable m_stopping_changed;
  std::optional<base::Child> m_core;
  std::string m_clash_addr;
  std::string m_secret;
  std::string m_since;
  std::set<const platform::xpc::ServerConnection*> m_leases;
};

}  // namespace zorv_tun::testing
