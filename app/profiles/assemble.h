// Runtime configuration assembly: turns a profile's parsed proxy-core configuration into the
// one the core runs with, for one connection mode and traffic scope (single inbound, local
// controller, log settings, route, scope selector). A plain function on its own copy; the
// input is never changed. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/error.h"
#include "app/profiles/config_read.h"
#include "app/profiles/models.h"
#include "app/profiles/scope.h"
#include "base/json.h"
#include "base/lean_json.h"

namespace zorv_cli_lib::assemble {

inline constexpr std::string_view kMixedInboundTag = "mixed-in";
inline constexpr std::string_view kTunInboundTag = "tun-in";
inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::string_view kTunAddress = "172.20.0.1/30";
inline constexpr std::string_view kTunStack = "gvisor";
inline constexpr int kTunMtu = 9000;
inline constexpr std::string_view kTunDnsAddress = "172.20.0.2";
inline constexpr std::string_view kLogLevel = "warn";

inline constexpr std::string_view kCodeNoNodes = "NO_NODES";
inline constexpr std::string_view kMsgNoNodes = "这套配置里没有可用节点";
inline constexpr std::string_view kHintNoNodes = "回主客户端确认账户下还有可用服务器，然后刷新。";
inline constexpr std::string_view kCodeInternal = "INTERNAL";
inline constexpr std::string_view kMsgMissingMixedPort = "system proxy 模式缺少 mixed 端口";
inline constexpr std::string_view kHintRetry = "重试一次。";

struct AssembleOptions {
  // The controller secret of this start, written unchanged (also when empty).
  std::string secret;
  // Required in system-proxy mode, ignored in TUN mode.
  std::optional<std::uint16_t> mixed_port;
  std::uint16_t clash_port = 0;
  models::ConnectMode mode = models::ConnectMode::kTun;
  models::TrafficScope scope = models::TrafficScope::kSmart;
};

struct Assembled {
  // The input's nodes; never empty.
  std::vector<models::NodeBrief> nodes;
  // Empty when the configuration's scope cannot be switched.
  ScopePlan plan;
  // The runtime configuration (an object).
  base::json config;
};

// Validates `config` and builds the runtime configuration for `options.mode` and
// `options.scope`. Fails before anything is built. The runtime configuration is built in the
// given tree: a caller done with its parsed tree moves it in and nothing is copied.
AppResult<Assembled> assemble(base::json config, const AssembleOptions& options);

// The same on the compact tree, for large configurations on their way from stored text to the
// core's file: the same checks, errors and nodes, and a document that writes the same bytes.
struct AssembledDoc {
  std::vector<models::NodeBrief> nodes;
  ScopePlan plan;
  base::LeanDoc config;
};
AppResult<AssembledDoc> assemble(base::LeanDoc config, const AssembleOptions& options);

}  // namespace zorv_cli_lib::assemble

namespace zorv_cli_lib {
using assemble::Assembled;
using assemble::AssembleOptions;
}  // namespace zorv_cli_lib
