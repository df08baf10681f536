// The proxy lease reader on arbitrary bytes, as the guard and the start-up recovery meet a
// damaged "proxy-lease.json": it either refuses the text or gives a lease that writes back and
// reads again unchanged, and the backup inside reads without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sysproxy/lease.h"
#include "sysproxy/macos_wire.h"

namespace lease = zorv_cli_lib::proxy::lease;
namespace wire = zorv_cli_lib::proxy::macos_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = lease::parse(text);
  if (!read) return 0;
  (void)wire::payload_from_json(read->payload);
  (void)wire::original_endpoint(read->payload);
  auto written = lease::serialize(*read);
  if (!written) return 0;  // text that is not UTF-8 cannot be written back
  auto again = lease::parse(*written);
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
