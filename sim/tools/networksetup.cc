// Simulator of "/usr/sbin/networksetup" for the proxy commands: the same arguments, output
// and exit codes as the real tool, over the state "networksetup.json":
//   {"services": [{"name", "enabled", "web"|"secure"|"socks": {"enabled", "server", "port",
//    "authenticated"}, "auto_proxy": {"enabled", "url" (null when unset)}}]}
// Every call is appended to "networksetup.calls" (one JSON array of arguments per line) so
// tests can see which commands ran. Knobs: the common "fail" and "hang" per command,
// "fail_for_service" for every change of one service, and "set_limit" to cut a caller off
// after a number of changes.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "networksetup";

int invalid_parameters() {
  std::cout << "** Error: The parameters were not valid.\n";
  return 4;
}

int unknown_service(const std::string& name) {
  std::cout << name << " is not a recognized network service.\n";
  return invalid_parameters();
}

base::json* find_service(base::json& state, const std::string& name) {
  if (!state.is_object() || !state["services"].is_array()) return nullptr;
  for (auto& service : state["services"]) {
    if (service.value("name", "") == name) return &service;
  }
  return nullptr;
}

// The state member of a proxy command, or null for commands of other kinds.
const char* kind_of(std::string_view command) {
  if (command.find("securewebproxy") != std::string_view::npos) return "secure";
  if (command.find("socksfirewallproxy") != std::string_view::npos) return "socks";
  if (command.find("webproxy") != std::string_view::npos) return "web";
  return nullptr;
}

base::json& proxy_of(base::json& service, const char* kind) {
  base::json& proxy = service[kind];
  if (!proxy.is_object()) proxy = base::json::object();
  return proxy;
}

std::optional<bool> on_off(const std::string& word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

int list_services() {
  auto state = read_state(kTool);
  if (!state) return 1;
  std::cout << "An asterisk (*) denotes that a network service is disabled.\n";
  if (state->is_object() && (*state)["services"].is_array()) {
    for (const auto& service : (*state)["services"]) {
      std::cout << (service.value("enabled", true) ? "" : "*") << service.value("name", "") << "\n";
    }
  }
  return 0;
}

int get_proxy(const char* kind, const std::string& name) {
  auto state = read_state(kTool);
  if (!state) return 1;
  base::json* service = find_service(*state, name);
  if (service == nullptr) return unknown_service(name);
  const base::json proxy = (*service)[kind].is_object() ? (*service)[kind] : base::json::object();
  std::cout << "Enabled: " << (proxy.value("enabled", false) ? "Yes" : "No") << "\n"
            << "Server: " << proxy.value("server", "") << "\n"
            << "Port: " << proxy.value("port", 0) << "\n"
            << "Authenticated Proxy Enabled: " << (proxy.value("authenticated", false) ? 1 : 0)
            << "\n";
  return 0;
}

int get_auto_proxy(const std::string& name) {
  auto state = read_state(kTool);
  if (!state) return 1;
  base::json* service = find_service(*state, name);
  if (service == nullptr) return unknown_service(name);
  const base::json auto_proxy =
      (*service)["auto_proxy"].is_object() ? (*service)["auto_proxy"] : base::json::object();
  const base::json url = auto_proxy.value("url", base::json());
  std::cout << "URL: " << (url.is_string() ? url.get<std::string>() : "(null)") << "\n"
            << "Enabled: " << (auto_proxy.value("enabled", false) ? "Yes" : "No") << "\n";
  return 0;
}

// Runs `change` on the named service under the state lock; the exit status of the command.
int change_service(const std::string& name, const std::function<int(base::json&)>& change) {
  int status = 0;
  bool found = false;
  auto updated = update_state(kTool, [&](base::json& state) {
    base::json* service = find_service(state, name);
    if (service == nullptr) return;
    found = true;
    status = change(*service);
  });
  if (!updated) {
    std::cerr << updated.error().message << "\n";
    return 1;
  }
  if (!found) return unknown_service(name);
  return status;
}

// {"set_limit": N}: the first N changes recorded in "networksetup.calls" go through, every
// later one fails and changes nothing, as if the caller had been killed after its Nth write.
bool cut_off(const base::json& knobs) {
  const auto limit = knobs.find("set_limit");
  if (limit == knobs.end() || !limit->is_number_unsigned()) return false;
  std::uint64_t changes = 0;
  for (const auto& call : recorded_calls(kTool)) {
    if (!call.empty() && call.front().starts_with("-set")) ++changes;
  }
  return changes > limit->get<std::uint64_t>();
}

int main_networksetup(const std::vector<std::string>& args) {
  if (!args.empty()) record_call(kTool, args);
  if (args.empty()) return invalid_parameters();
  const std::string& command = args[0];
  if (auto knobbed = apply_common_knobs(kTool, command)) return *knobbed;

  if (command.starts_with("-set") && cut_off(read_knobs(kTool))) {
    std::cout << "** Error: The settings could not be changed (cut off).\n";
    return 1;
  }
  if (command.starts_with("-set") && args.size() >= 2) {
    // {"fail_for_service": {"<service>": {"exit", "stdout", "stderr"}}}: every change of that
    // service fails, so a failure part-way through a walk of all services can be shown.
    const base::json knobs = read_knobs(kTool);
    const auto section = knobs.find("fail_for_service");
    if (section != knobs.end() && section->is_object() && section->contains(args[1])) {
      const base::json& failure = (*section)[args[1]];
      std::cout << failure.value("stdout", "");
      std::cerr << failure.value("stderr", "");
      return failure.value("exit", 1);
    }
  }
  if (command == "-listallnetworkservices") return list_services();
  const char* kind = kind_of(command);
  if (kind != nullptr && command.starts_with("-get") && args.size() == 2) {
    return get_proxy(kind, args[1]);
  }
  if (kind != nullptr && command.ends_with("state") && args.size() == 3) {
    const auto on = on_off(args[2]);
    if (!on) return invalid_parameters();
    return change_service(args[1], [&](base::json& service) {
      proxy_of(service, kind)["enabled"] = *on;
      return 0;
    });
  }
  if (kind != nullptr && command.starts_with("-set") && (args.size() == 4 || args.size() == 7)) {
    int port = 0;
    const std::string& text = args[3];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
      return invalid_parameters();
    }
    const bool authenticated = args.size() == 7 && args[4] == "on";
    return change_service(args[1], [&](base::json& service) {
      base::json& proxy = proxy_of(service, kind);
      proxy["server"] = args[2];
      proxy["port"] = port;
      proxy["authenticated"] = authenticated;
      // Setting the endpoint also turns the proxy on, as the real tool does.
      proxy["enabled"] = true;
      return 0;
    });
  }
  if (command == "-getautoproxyurl" && args.size() == 2) return get_auto_proxy(args[1]);
  if (command == "-setautoproxyurl" && args.size() == 3) {
    return change_service(args[1], [&](base::json& service) {
      service["auto_proxy"] = base::json{{"enabled", true}, {"url", args[2]}};
      return 0;
    });
  }
  if (command == "-setautoproxystate" && args.size() == 3) {
    const auto on = on_off(args[2]);
    if (!on) return invalid_parameters();
    return change_service(args[1], [&](base::json& service) {
      base::json& auto_proxy = service["auto_proxy"];
      if (!auto_proxy.is_object()) auto_proxy = base::json{{"url", nullptr}};
      auto_proxy["enabled"] = *on;
      return 0;
    });
  }
  return invalid_parameters();
}

const ToolRegistration kRegistration{std::string(kTool), main_networksetup};

}  // namespace
}  // namespace zorv_sim

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZORV_SIM_ASAN)
// The simulators run once per tool call, hundreds of times per test run; the leak scan at
// every exit of a short-lived stand-in doubles its cost and finds nothing of the product's.
// The name is the one the sanitizer runtime looks up.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_leaks=0";
}
#endif
