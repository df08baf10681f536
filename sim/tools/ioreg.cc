// "ioreg": the I/O Registry listing, for the one query the system makes of it, the
// platform-expert device ("ioreg -rd1 -c IOPlatformExpertDevice"). The machine's model,
// platform UUID and serial number come from the state file "ioreg.json"; a state without
// "platform_uuid" prints the device without that property.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace zorv_sim {
namespace {

constexpr const char* kUsage =
    "usage: ioreg [-abfilrtxy] [-c class] [-d depth] [-k key] [-n name] [-p plane] [-w width]\n";
constexpr const char* kPlatformExpert = "IOPlatformExpertDevice";

std::string text_of(const base::json& state, const char* key, const char* fallback) {
  auto it = state.find(key);
  return (it != state.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

void print_platform_expert(const base::json& state) {
  const std::string model = text_of(state, "model", "MacBookPro16,1");
  const std::string serial = text_of(state, "serial_number", "C02XXXXXXXXX");
  std::printf(
      "+-o %s  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, "
      "busy 0 (98 ms), retain 39>\n",
      model.c_str());
  std::printf("    {\n");
  std::printf("      \"IOPolledInterface\" = \"SMCPolledInterface is not serializable\"\n");
  std::printf("      \"compatible\" = <\"%s\">\n", model.c_str());
  std::printf("      \"version\" = <\"1.0\">\n");
  std::printf("      \"board-id\" = <\"Mac-E1008331FDC96864\">\n");
  std::printf("      \"IOInterruptControllers\" = (\"io-apic-0\")\n");
  auto uuid = state.find("platform_uuid");
  if (uuid != state.end() && uuid->is_string()) {
    std::printf("      \"IOPlatformUUID\" = \"%s\"\n", uuid->get<std::string>().c_str());
  }
  std::printf("      \"manufacturer\" = <\"Apple Inc.\">\n");
  std::printf("      \"IOPlatformSerialNumber\" = \"%s\"\n", serial.c_str());
  std::printf("      \"product-name\" = <\"%s\">\n", model.c_str());
  std::printf("      \"IOBusyInterest\" = \"IOCommand is not serializable\"\n");
  std::printf("      \"model\" = <\"%s\">\n", model.c_str());
  std::printf("      \"name\" = <\"/\">\n");
  std::printf("      \"IOConsoleSecurityInterest\" = \"IOCommand is not serializable\"\n");
  std::printf("    }\n");
  std::printf("    \n");
}

int ioreg_main(const std::vector<std::string>& args) {
  std::string wanted_class;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      std::fputs(kUsage, stderr);
      return 1;
    }
    // Flags may be grouped ("-rd1"); -c, -d, -k, -n, -p and -w take a value, attached or next.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      char flag = arg[k];
      if (std::string("abfilrtxy").find(flag) != std::string::npos) continue;
      if (std::string("cdknpw").find(flag) == std::string::npos) {
        std::fprintf(stderr, "ioreg: illegal option -- %c\n%s", flag, kUsage);
        return 1;
      }
      std::string value = arg.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= args.size()) {
          std::fprintf(stderr, "ioreg: option requires an argument -- %c\n%s", flag, kUsage);
          return 1;
        }
        value = args[++i];
      }
      if (flag == 'c') wanted_class = value;
      break;
    }
  }
  if (auto decided = apply_common_knobs("ioreg", wanted_class.empty() ? "*" : wanted_class)) {
    return *decided;
  }
  if (wanted_class == kPlatformExpert) {
    auto state = read_state("ioreg");
    print_platform_expert(state && state->is_object() ? *state : base::json::object());
  }
  // Other classes are not simulated: the real tool prints nothing when nothing matches.
  std::fflush(stdout);
  return 0;
}

const ToolRegistration kRegistration("ioreg", ioreg_main);

}  // namespace
}  // namespace zorv_sim
