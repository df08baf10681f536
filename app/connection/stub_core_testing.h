// Test support shared by this folder's tests: configurations for the stub core and a
// deadline loop. Header-only, so it stays out of the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/json.h"

namespace zorv_cli_lib::testing {

// A runtime configuration in the shape the assembly writes: the controller at 127.0.0.1 with
// `secret`, one mixed inbound, a selector "proxy" over `nodes` and a direct outbound.
// `nodes` are complete outbound objects.
inline base::json stub_config(std::uint16_t clash_port, const std::string& secret,
                              std::uint16_t mixed_port, const base::json& nodes) {
  base::json tags = base::json::array();
  for (const auto& node : nodes) tags.push_back(node["tag"]);
  base::json outbounds = base::json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}});
  for (const auto& node : nodes) outbounds.push_back(node);
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return base::json{
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(clash_port)},
          {"secret", secret}}}}},
      {"inbounds",
       base::json::array({{{"type", "mixed"},
                           {"tag", "mixed-in"},
                           {"listen", "127.0.0.1"},
                           {"listen_port", mixed_port}}})},
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"outbounds", outbounds},
      {"route", {{"final", "proxy"}}},
  };
}

// A node whose delay the stub core measures by connecting to 127.0.0.1:port.
inline base::json loopback_node(const std::string& tag, std::uint16_t port) {
  return {{"type", "vmess"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
}

// A node off loopback: its delay comes from the stub core's knob file.
inline base::json remote_node(const std::string& tag) {
  return {{"type", "trojan"}, {"tag", tag}, {"server", "node.example.net"}, {"server_port", 443}};
}

// Polls `done` every 10 ms until it holds or `limit` passes (real time: for waits on
// other processes).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zorv_cli_lib::testing
