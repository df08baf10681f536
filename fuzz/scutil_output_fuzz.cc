// The scutil access layer's readers of tool output: "show" dictionaries, the list of DNS
// keys and the resolver #1 listing of "scutil --dns", and the token check that guards every
// script it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/dns/scutil.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool one_line(const std::string& text) { return text.find('\n') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = zorv_tun::helper::macos::dns;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const dns::ScutilDict dict = dns::parse_show(input);
  for (const auto& [key, value] : dict.scalars) {
    check(one_line(key) && one_line(value) && !value.empty() && value.front() != '<');
  }
  for (const auto& [name, items] : dict.arrays) {
    check(one_line(name));
    for (const std::string& item : items) check(one_line(item));
    // Whatever a listing held, a script line built from it is one line of single words.
    if (auto joined = dns::join_tokens(items)) {
      check(one_line(*joined));
      for (const std::string& item : items)
        check(!item.empty() && item.find(' ') == std::string::npos);
    }
  }
  for (const std::string& id : dns::service_dns_keys(input)) {
    check(!id.empty() && one_line(id) && id.find(' ') == std::string::npos);
  }
  if (auto server = dns::resolver1_nameserver(input)) {
    check(!server->empty() && one_line(*server) && server->find(' ') == std::string::npos);
  }
  return 0;
}
