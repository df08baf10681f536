// The readers of networksetup's output on arbitrary text: the service list, one proxy
// setting and the automatic proxy. Whatever the tool prints, the values read keep their
// shape: service names are trimmed, non-empty and never a disabled ("*") entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sysproxy/macos_wire.h"

namespace wire = zorv_cli_lib::proxy::macos_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& service : wire::parse_service_list(text)) {
    if (service.empty() || service.front() == '*' || service.front() == ' ' ||
        service.back() == ' ') {
      std::abort();
    }
  }
  const wire::Setting setting = wire::parse_setting(text);
  (void)wire::endpoint_of(setting);
  (void)wire::parse_auto_proxy(text);
  // A backup made of what was read always reads back.
  wire::MacPayload payload{
      {wire::ServiceState{"Wi-Fi", setting, setting, setting, wire::parse_auto_proxy(text)}}};
  auto back = wire::payload_from_json(wire::to_json(payload));
  if (!back || !(*back == payload)) std::abort();
  return 0;
}
