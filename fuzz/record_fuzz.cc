// The record reader and the records read through it (the profile list, the runtime record,
// the secret file's outer form) on arbitrary text: a value is refused or read; a value that
// was read converts between the two JSON flavours and writes out without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/connection/proxy_runtime.h"
#include "app/profiles/store.h"
#include "base/json.h"
#include "base/json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base::parse_json(text);
  auto record = base::parse_json_record(text);
  if (!record) return 0;
  (void)base::dump_compact(*record);
  if (auto sorted = base::to_sorted(*record)) {
    if (base::to_sorted(base::to_ordered(*sorted)).value() != *sorted) std::abort();
  }
  if (auto file = zorv_cli_lib::store::profiles_file_from_json(*record)) {
    (void)base::dump_pretty(zorv_cli_lib::store::to_json(*file));
  }
  (void)zorv_cli_lib::proxy_runtime::RuntimeMeta::from_json(*record);
  return 0;
}
