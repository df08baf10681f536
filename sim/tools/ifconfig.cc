// Simulator of "/sbin/ifconfig" over the interfaces of "net.json" (see sim/net_state.h):
// "ifconfig" and "ifconfig -a" print every interface, "ifconfig NAME" one,
// "ifconfig NAME alias ADDR [up]" adds an IPv4 alias (silent, exit 0). Interfaces print as
// the real tool does: the header at column 0, every other line after a tab. Knobs: the common
// ones, keyed by "-a", the interface name, or "alias".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/net_state.h"
#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr std::string_view kTool = "ifconfig";

void print_interface(const base::json& entry) {
  std::cout << entry.value("name", "") << ": " << entry.value("header", "") << "\n";
  if (auto lines = entry.find("lines"); lines != entry.end() && lines->is_array()) {
    for (const auto& line : *lines) {
      if (line.is_string()) std::cout << "\t" << line.get<std::string>() << "\n";
    }
  }
}

const base::json* find_interface(const base::json& state, const std::string& name) {
  if (!state.is_object() || !state.contains("interfaces")) return nullptr;
  for (const auto& entry : state["interfaces"]) {
    if (entry.value("name", "") == name) return &entry;
  }
  return nullptr;
}

int no_such_interface(const std::string& name) {
  std::cerr << "ifconfig: interface " << name << " does not exist\n";
  return 1;
}

int add_alias(const std::string& name, const std::string& address) {
  bool found = false;
  auto updated = update_state(kNetState, [&](base::json& state) {
    if (!state.is_object() || !state["interfaces"].is_array()) return;
    for (auto& entry : state["interfaces"]) {
      if (entry.value("name", "") != name) continue;
      found = true;
      base::json& lines = entry["lines"];
      if (!lines.is_array()) lines = base::json::array();
      const std::string line = "inet " + address + " netmask " +
                               (address.rfind("127.", 0) == 0 ? "0xff000000" : "0xffffffff");
      // After the interface's last IPv4 line, where the real tool lists a new alias.
      std::size_t at = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].is_string() && lines[i].get<std::string>().rfind("inet ", 0) == 0) at = i + 1;
      }
      for (const auto& existing : lines) {
        if (existing == line) return;
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    }
  });
  if (!updated) {
    std::cerr << "ifconfig: " << updated.error().message << "\n";
    return 1;
  }
  return found ? 0 : no_such_interface(name);
}

int main_ifconfig(const std::vector<std::string>& args) {
  record_call(kTool, args);
  const bool all = args.empty() || args[0] == "-a";
  const bool alias = args.size() >= 3 && args[1] == "alias";
  const std::string command = all ? "-a" : alias ? "alias" : args[0];
  if (auto knobbed = apply_common_knobs(kTool, command)) return *knobbed;
  if (alias) {
    if (args.size() > 4 || (args.size() == 4 && args[3] != "up")) {
      std::cerr << "ifconfig: " << args.back() << ": bad value\n";
      return 1;
    }
    return add_alias(args[0], args[2]);
  }
  auto state = read_state(kNetState);
  if (!state) {
    std::cerr << "ifconfig: " << state.error().message << "\n";
    return 1;
  }
  if (all) {
    if (state->is_object() && state->contains("interfaces")) {
      for (const auto& entry : (*state)["interfaces"]) print_interface(entry);
    }
    return 0;
  }
  if (args.size() != 1) {
    std::cerr << "ifconfig: " << args[1] << ": bad value\n";
    return 1;
  }
  const base::json* entry = find_interface(*state, args[0]);
  if (entry == nullptr) return no_such_interface(args[0]);
  print_interface(*entry);
  return 0;
}

const ToolRegistration kRegistration{std::string(kTool), main_ifconfig};

}  // namespace
}  // namespace zorv_sim
