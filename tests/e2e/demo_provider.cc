// zorv-demo-provider DIR: the subscription provider of the demo sandbox that scripts/run lays
// out. Serves one demo profile over HTTPS on 127.0.0.1 (a free port) whose three nodes point
// back at its own port, so that node tests and connections reach something; trusts its own
// CA through the sandbox's trust settings; writes the link to DIR/link.txt and a sample
// configuration file to import to DIR/demo-config.json. Runs until its standard input closes
// or it is terminated.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "sim/testing/https_server.h"

namespace {

constexpr const char* kToken = "zv_demo_0123456789abcdefghijklmnopqrstuvwxyzAB";

base::json demo_config(int port, const std::vector<std::string>& names) {
  base::json outbounds = base::json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", names}});
  for (const auto& name : names) {
    outbounds.push_back(
        {{"type", "socks"}, {"tag", name}, {"server", "127.0.0.1"}, {"server_port", port}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {{"outbounds", outbounds}, {"route", {{"final", "proxy"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("ZORV_SANDBOX_ROOT");
  if (argc != 2 || root == nullptr) {
    std::fprintf(stderr, "usage: ZORV_SANDBOX_ROOT=ROOT zorv-demo-provider DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  zorv_sim::testing::HttpsServer server;
  int port = 0;
  server.server().Get(
      "/v1/mobile/profile", [&port](const httplib::Request& request, httplib::Response& response) {
        const std::string expected = "Basic " + base::base64_encode(std::string("zorv:") + kToken);
        if (request.get_header_value("Authorization") != expected) {
          response.status = 401;
          return;
        }
        response.set_content(demo_config(port, {"香港 01", "日本 02", "新加坡 03"}).dump(),
                             "application/json");
      });
  server.start();
  port = server.port();
  auto trusted = base::write_file(
      std::filesystem::path(root) / "var/db/zorv-standin/trusted-roots.pem", server.ca_pem(), 0644);
  auto config = base::write_file(dir / "demo-config.json",
                                 demo_config(port, {"本地节点 A", "本地节点 B"}).dump(2), 0644);
  auto link = base::write_file(
      dir / "link.txt",
      fmt::format("https://zorv:{}@127.0.0.1:{}/v1/mobile/profile\n", kToken, port), 0644);
  for (const auto* written : {&trusted, &config, &link}) {
    if (!*written) {
      std::fprintf(stderr, "zorv-demo-provider: %s\n", written->error().message.c_str());
      return 1;
    }
  }
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
