/*
 * Turns a profile's parsed configuration into the runtime one, with the same templates serving the
 * JSON library's tree and the compact tree. check runs first on the untouched tree: it validates,
 * collects the nodes and prepares the single inbound. build then overwrites inbounds, experimental
 * and log and makes sure a route exists, and inject_scope runs last on that result. The inbound
 * has to be prepared before build, because build replaces the list it is taken from.
 */
#include "app/profiles/assemble.h"

#include <fmt/format.h>

#include <utility>

#include "app/profiles/config_json.h"

namespace zorv_cli_lib::assemble {

namespace {

// Copies the first inbound of type "tun", or starts from a bare one, then forces the fixed
// settings over it. A profile inbound with mtu 1400 and strict_route true comes out with mtu 9000
// and strict_route still true.
template <typename Value>
base::json tun_inbound(const Value& config) {
  base::json inbound = base::json{{"type", "tun"}, {"tag", kTunInboundTag}};
  if (const Value* inbounds = json_member(config, "inbounds");
      inbounds != nullptr && inbounds->is_array()) {
    for (const Value& candidate : *inbounds) {
      if (json_text_is(candidate, "type", "tun")) {
        if constexpr (std::is_same_v<Value, base::json>) {
          inbound = candidate;
        } else {
          inbound = base::to_json(candidate);
        }
        break;
      }
    }
  }
  inbound["type"] = "tun";
  // The profile's own tag stays: its rules may name it.
  if (!inbound.contains("tag")) inbound["tag"] = kTunInboundTag;
  inbound.erase("interface_name");
  inbound["address"] = base::json::array({kTunAddress});
  inbound["stack"] = kTunStack;
  inbound["mtu"] = kTunMtu;
  inbound["auto_route"] = true;
  inbound["dns_mode"] = "hijack";
  inbound["dns_address"] = base::json::array({kTunDnsAddress});
  return inbound;
}

// Holds its own copies and nothing that points into the configuration, so the tree may be moved or
// edited afterwards.
struct Checked {
  std::vector<models::NodeBrief> nodes;
  base::json inbound;
};

// Everything that can refuse the configuration, before anything in it changes.
template <typename Value>
AppResult<Checked> check(const Value& config, const AssembleOptions& options) {
  // Validation goes first, so a configuration with dns but no nodes reports the more specific
  // validation error instead of kCodeNoNodes.
  TRY_VOID(validate_structure(config));
  std::vector<models::NodeBrief> nodes = nodes_of(config);
  if (nodes.empty()) {
    return base::fail(AppError::make(kCodeNoNodes, std::string(kMsgNoNodes))
                          .with_hint(std::string(kHintNoNodes)));
  }
  const bool tun = options.mode == models::ConnectMode::kTun;
  // The mixed inbound below dereferences the port, which relies on this check.
  if (!tun && !options.mixed_port) {
    return base::fail(AppError::make(kCodeInternal, std::string(kMsgMissingMixedPort))
                          .with_hint(std::string(kHintRetry)));
  }
  base::json inbound = tun ? tun_inbound(config)
                           : base::json{{"type", "mixed"},
                                        {"tag", kMixedInboundTag},
                                        {"listen", kListenAddress},
                                        {"listen_port", *options.mixed_port}};
  return Checked{std::move(nodes), std::move(inbound)};
}

template <typename Editor>
void build(const Editor& edit, typename Editor::Value& runtime, base::json inbound,
           const AssembleOptions& options) {
  using Value = typename Editor::Value;
  edit.set(runtime, "inbounds", base::json::array({std::move(inbound)}));
  // The whole member is replaced: a profile's cache_file under experimental does not survive.
  edit.set(runtime, "experimental",
           base::json{
               {"clash_api",
                {{"external_controller", fmt::format("{}:{}", kListenAddress, options.clash_port)},
                 {"secret", options.secret}}}});
  edit.set(runtime, "log", base::json{{"level", kLogLevel}, {"timestamp", true}});
  // Taken after the members above are set, because adding a member to the compact tree can move
  // its siblings and leave this reference stale. A missing route becomes an empty object in both
  // modes.
  Value& route = edit.ensure(runtime, "route", base::json::object());
  if (options.mode == models::ConnectMode::kTun && route.is_object()) {
    edit.set(route, "auto_detect_interface", true);
  }
}

}  // namespace

AppResult<Assembled> assemble(base::json config, const AssembleOptions& options) {
  Checked checked = TRY(check(config, options));
  base::json runtime = std::move(config);
  build(JsonEditor{}, runtime, std::move(checked.inbound), options);
  ScopePlan plan = inject_scope(runtime, options.scope);
  return Assembled{std::move(checked.nodes), std::move(plan), std::move(runtime)};
}

AppResult<AssembledDoc> assemble(base::LeanDoc config, const AssembleOptions& options) {
  Checked checked = TRY(check(config.root(), options));
  // The editor points at the local document, which is moved out only in the return.
  build(LeanEditor{&config}, config.root(), std::move(checked.inbound), options);
  ScopePlan plan = inject_scope(config, options.scope);
  return AssembledDoc{std::move(checked.nodes), std::move(plan), std::move(config)};
}

}  // namespace zorv_cli_lib::assemble
