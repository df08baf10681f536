// Test support shared by this folder's tests: configurations for the stub core and a
// deadline loop. Header-only, so it stays out of the library.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/connection/clash_api.h"
#include "app/connection/probe_kernel.h"
#include "app/connection/proxy_runtime.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/eventually.h"

namespace zorv_cli_lib::testing {

// The outbounds of a profile over `nodes` (complete outbound objects): a selector "proxy" over
// them, the nodes and a direct outbound.
inline base::json selector_outbounds(const base::json& nodes) {
  base::json tags = base::json::array();
  for (const auto& node : nodes) tags.push_back(node["tag"]);
  base::json outbounds = base::json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}});
  for (const auto& node : nodes) outbounds.push_back(node);
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return outbounds;
}

// A runtime configuration in the shape the assembly writes: the controller at 127.0.0.1 with
// `secret`, one mixed inbound, a selector "proxy" over `nodes` and a direct outbound.
// `nodes` are complete outbound objects.
inline base::json stub_config(std::uint16_t clash_port, const std::string& secret,
                              std::uint16_t mixed_port, const base::json& nodes) {
  return base::json{
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(clash_port)},
          {"secret", secret}}}}},
      {"inbounds", base::json::array({{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", mixed_port}}})},
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"outbounds", selector_outbounds(nodes)},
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

using base::eventually;

// The stub core running `stub_config` over `nodes` as the application's child, ready to
// answer. `ok()` is false when it did not start or become ready.
class RunningCore {
 public:
  RunningCore(const std::filesystem::path& core, const std::filesystem::path& data_dir,
              const base::json& nodes, const std::string& secret = "test-secret")
      : m_runtime(core, data_dir) {
    // Ports the system hands out, so that tests running side by side do not collide.
    const auto mixed = probe_kernel::free_port();
    const auto clash = probe_kernel::free_port_except(mixed);
    m_mixed_port = mixed;
    auto started = m_runtime.start("0f0e0d0c-1111-4222-8333-444455556666",
                                   stub_config(clash, secret, mixed, nodes), clash, secret, mixed);
    if (!started) return;
    m_api = {started->address, started->secret};
    m_pid = started->pid;
    m_client = fetch::client().value();
    m_ok = eventually(
        [&] { return connection::clash_version(*m_client, m_api.address, m_api.secret); });
  }
  ~RunningCore() { (void)m_runtime.stop(); }

  bool ok() const { return m_ok; }
  const connection::ClashApi& api() const { return m_api; }
  const std::string& address() const { return m_api.address; }
  const std::string& secret() const { return m_api.secret; }
  std::uint16_t mixed_port() const { return m_mixed_port; }
  std::uint32_t pid() const { return m_pid; }
  const fetch::Client& client() const { return *m_client; }

 private:
  proxy_runtime::ProxyRuntime m_runtime;
  connection::ClashApi m_api;
  std::optional<fetch::Client> m_client;
  std::uint16_t m_mixed_port = 0;
  std::uint32_t m_pid = 0;
  bool m_ok = false;
};

// A TCP listener on 127.0.0.1 (port 0) that accepts and echoes on a thread of its own while
// the object lives: a loopback "node" that is up, and a destination to relay to.
class EchoServer {
 public:
  EchoServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Without its loopback address the socket must not listen (listen would bind it to every
    // address): the server keeps port 0, which no connection reaches, and the test fails.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::thread([client] {
          char buffer[4096];
          for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0 || ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
              break;
            }
          }
          ::close(client);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    if (m_thread.joinable()) m_thread.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

// A plain-HTTP controller on 127.0.0.1 whose answers a test scripts: add handlers to
// `server()` before `start`. Stops and joins when destroyed.
class FakeController {
 public:
  FakeController() = default;
  ~FakeController() {
    if (!m_thread.joinable()) return;
    eventually([&] { return m_server.is_running(); });
    m_server.stop();
    m_thread.join();
  }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  httplib::Server& server() { return m_server; }
  void start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace zorv_cli_lib::testing
