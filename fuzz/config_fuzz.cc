// The configuration road on arbitrary text, as a subscription or an imported file delivers
// it: read, check, list the nodes and roles, assemble for every mode and scope, restrict for
// the helper, and write. Each step either refuses or gives a value that writes as JSON; no
// input crashes, throws or recurses past the reader's depth limit. The compact tree's road
// gives the same answers and writes the same bytes at every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/profiles/assemble.h"
#include "app/profiles/config_read.h"
#include "app/profiles/sanitize.h"
#include "base/json.h"
#include "base/lean_json.h"

namespace assemble = zorv_cli_lib::assemble;
namespace models = zorv_cli_lib::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = assemble::parse(text);
  auto doc = assemble::parse_doc(std::string(text));
  if (config.has_value() != doc.has_value()) std::abort();
  if (!config) {
    if (config.error().message != doc.error().message) std::abort();
    return 0;
  }
  if (!config->is_object()) std::abort();
  if (doc->dump_compact().value() != base::dump_compact(*config).value()) std::abort();
  const base::LeanValue& root = doc->root();
  if (assemble::nodes_of(*config) != assemble::nodes_of(root) ||
      assemble::direct_tag(*config) != assemble::direct_tag(root) ||
      assemble::proxy_tag(*config) != assemble::proxy_tag(root) ||
      assemble::default_node(*config) != assemble::default_node(root) ||
      zorv_cli_lib::connection::selector_of(*config) !=
          zorv_cli_lib::connection::selector_of(root)) {
    std::abort();
  }
  const bool valid = assemble::validate_structure(*config).has_value();
  if (valid != assemble::validate_structure(root).has_value()) std::abort();
  if (!valid) return 0;

  for (const auto mode : {models::ConnectMode::kSystemProxy, models::ConnectMode::kTun}) {
    for (const auto scope : {models::TrafficScope::kSmart, models::TrafficScope::kGlobal}) {
      assemble::AssembleOptions options;
      options.secret = "s";
      options.mixed_port = 17890;
      options.clash_port = 17900;
      options.mode = mode;
      options.scope = scope;
      auto assembled = assemble::assemble(*config, options);
      auto lean = assemble::assemble(base::LeanDoc::parse(std::string(text)).value(), options);
      if (assembled.has_value() != lean.has_value()) std::abort();
      if (!assembled) continue;
      if (assembled->nodes.empty() || !assembled->config.is_object()) std::abort();
      if (lean->plan != assembled->plan ||
          lean->config.dump_compact().value() != base::dump_compact(assembled->config).value()) {
        std::abort();
      }
      // What is written for the core reads back as the same value.
      if (auto written = base::dump_pretty(assembled->config)) {
        auto again = base::parse_json(*written);
        if (!again || *again != assembled->config) std::abort();
      }
      if (mode == models::ConnectMode::kTun) {
        auto restricted = assemble::sanitize_for_helper(assembled->config);
        auto lean_restricted = assemble::sanitize_for_helper(std::move(lean->config));
        if (restricted.has_value() != lean_restricted.has_value() ||
            (restricted &&
             lean_restricted->dump_compact().value() != base::dump_compact(*restricted).value())) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
