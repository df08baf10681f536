// The configuration road on arbitrary text, as a subscription or an imported file delivers
// it: read, check, list the nodes and roles, assemble for every mode and scope, restrict for
// the helper, and write. Each step either refuses or gives a value that writes as JSON; no
// input crashes, throws or recurses past the reader's depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/profiles/assemble.h"
#include "app/profiles/config_read.h"
#include "app/profiles/sanitize.h"
#include "base/json.h"

namespace assemble = zorv_cli_lib::assemble;
namespace models = zorv_cli_lib::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = assemble::parse(text);
  if (!config) return 0;
  if (!config->is_object()) std::abort();
  (void)assemble::nodes_of(*config);
  (void)assemble::direct_tag(*config);
  (void)assemble::proxy_tag(*config);
  (void)assemble::default_node(*config);
  (void)zorv_cli_lib::connection::selector_of(*config);
  if (!assemble::validate_structure(*config)) return 0;

  for (const auto mode : {models::ConnectMode::kSystemProxy, models::ConnectMode::kTun}) {
    for (const auto scope : {models::TrafficScope::kSmart, models::TrafficScope::kGlobal}) {
      assemble::AssembleOptions options;
      options.secret = "s";
      options.mixed_port = 17890;
      options.clash_port = 17900;
      options.mode = mode;
      options.scope = scope;
      auto assembled = assemble::assemble(*config, options);
      if (!assembled) continue;
      if (assembled->nodes.empty() || !assembled->config.is_object()) std::abort();
      // What is written for the core reads back as the same value.
      if (auto written = base::dump_pretty(assembled->config)) {
        auto again = base::parse_json(*written);
        if (!again || *again != assembled->config) std::abort();
      }
      if (mode == models::ConnectMode::kTun) {
        (void)assemble::sanitize_for_helper(assembled->config);
      }
    }
  }
  return 0;
}
