// The XPC stand-in's frame body decoder on arbitrary bytes, as the helper meets what any local
// process writes to its socket: it either refuses the body or gives a dictionary whose encoding
// decodes to the same dictionary, and encodes the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/xpc.h"

namespace xpc = platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = xpc::decode(body);
  if (!decoded) return 0;
  (void)decoded->describe();
  for (const auto& [key, value] : decoded->values()) {
    // Exactly one typed read answers for each key.
    const int answers = decoded->get_string(key).has_value() + decoded->get_data(key).has_value() +
                        decoded->get_bool(key).has_value() + decoded->get_int64(key).has_value();
    if (answers != 1) std::abort();
  }
  const std::string encoded = xpc::encode(*decoded);
  // Keys are unique and each value is read whole, so nothing of the body is left unread.
  if (encoded.size() != body.size()) std::abort();
  auto again = xpc::decode(encoded);
  if (!again || !(*again == *decoded) || xpc::encode(*again) != encoded) std::abort();
  return 0;
}
