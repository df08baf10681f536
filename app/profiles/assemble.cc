#include "app/profiles/assemble.h"

#include <fmt/format.h>

#include <utility>

#include "app/profiles/config_json.h"

namespace zorv_cli_lib::assemble {

namespace {

base::json tun_inbound(const base::json& config) {
  base::json inbound = base::json{{"type", "tun"}, {"tag", kTunInboundTag}};
  if (const base::json* inbounds = json_member(config, "inbounds");
      inbounds != nullptr && inbounds->is_array()) {
    for (const base::json& candidate : *inbounds) {
      if (json_text_is(candidate, "type", "tun")) {
        inbound = candidate;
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

}  // namespace

AppResult<Assembled> assemble(base::json config, const AssembleOptions& options) {
  TRY_VOID(validate_structure(config));
  std::vector<models::NodeBrief> nodes = nodes_of(config);
  if (nodes.empty()) {
    return base::fail(AppError::make(kCodeNoNodes, std::string(kMsgNoNodes))
                          .with_hint(std::string(kHintNoNodes)));
  }
  const bool tun = options.mode == models::ConnectMode::kTun;
  if (!tun && !options.mixed_port) {
    return base::fail(AppError::make(kCodeInternal, std::string(kMsgMissingMixedPort))
                          .with_hint(std::string(kHintRetry)));
  }

  base::json inbound = tun ? tun_inbound(config)
                           : base::json{{"type", "mixed"},
                                        {"tag", kMixedInboundTag},
                                        {"listen", kListenAddress},
                                        {"listen_port", *options.mixed_port}};

  base::json runtime = std::move(config);
  runtime["inbounds"] = base::json::array({std::move(inbound)});
  runtime["experimental"] = base::json{
      {"clash_api",
       {{"external_controller", fmt::format("{}:{}", kListenAddress, options.clash_port)},
        {"secret", options.secret}}}};
  runtime["log"] = base::json{{"level", kLogLevel}, {"timestamp", true}};
  if (!runtime.contains("route")) runtime["route"] = base::json::object();
  if (base::json& route = runtime["route"]; tun && route.is_object()) {
    route["auto_detect_interface"] = true;
  }
  ScopePlan plan = inject_scope(runtime, options.scope);
  return Assembled{std::move(nodes), std::move(plan), std::move(runtime)};
}

}  // namespace zorv_cli_lib::assemble
