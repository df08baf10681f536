// The helper's start-configuration gate on arbitrary text, as it meets the configuration any
// local client sends with a start request: it refuses the text, or gives a configuration that
// has only tun inbounds, the helper's own controller, every rule set pointed at its staged
// file, and that can be written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "helper/protocol.h"

namespace protocol = zorv_tun::protocol;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const protocol::RuleIndex kRules = {
    {"geosite-cn", "/Library/Application Support/zorv-cli/rules/current/geosite-cn.srs"},
    {"geoip-cn", "/Library/Application Support/zorv-cli/rules/current/geoip-cn.srs"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto gated = protocol::prepare_config(text, kRules, 9090, "secret");
  if (!gated) {
    check(!gated.error().code.empty() && !gated.error().message.empty());
    return 0;
  }
  const base::json& config = *gated;
  check(config.is_object());
  check(config["experimental"]["clash_api"] ==
        base::json({{"external_controller", "127.0.0.1:9090"}, {"secret", "secret"}}));
  for (const base::json& inbound : config["inbounds"]) check(inbound["type"] == "tun");
  if (const base::json* route = base::find_member(config, "route")) {
    if (const base::json* sets = base::find_member(*route, "rule_set"); sets && sets->is_array()) {
      for (const base::json& set : *sets) {
        const auto tag = base::member_as<std::string>(set, "tag");
        check(tag && kRules.contains(*tag));
        check(set["path"] == kRules.at(*tag).string() && set["type"] == "local");
      }
    }
  }
  check(base::dump_pretty(config).has_value());
  return 0;
}
