// zorv-demo-provider DIR: the subscription provider of the demo sandbox that scripts/run lays
// out. Serves one demo profile over HTTPS on 127.0.0.1 (a free port) whose three nodes point
// back at its own port, so that node tests and connections reach something; trusts its own
// CA through the sandbox's trust settings; writes the link to DIR/link.txt and a sample
// configuration file to import to DIR/demo-config.json. When DIR/update holds a package of the
// bundle and its minisign signature (scripts/run makes them with the key the build was
// configured with), it also announces that package as the next version and names its
// manifest in the sandbox's updater settings. Runs until its standard input closes or it is
// terminated.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/shell/shell.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text_util.h"
#include "sim/testing/https_server.h"

namespace {

constexpr const char* kToken = "zv_demo_0123456789abcdefghijklmnopqrstuvwxyzAB";

base::json demo_config(int port, const std::vector<std::string>& names) {
  base::json outbounds = base::json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", names}});
  // Shadowsocks: a node type that the privileged helper admits in TUN mode.
  for (const auto& name : names) {
    outbounds.push_back({{"type", "shadowsocks"},
                         {"tag", name},
                         {"server", "127.0.0.1"},
                         {"server_port", port},
                         {"method", "aes-128-gcm"},
                         {"password", "demo"}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {{"outbounds", outbounds}, {"route", {{"final", "proxy"}}}};
}

// The package is sent in pieces over about this long, so that the download's progress shows.
constexpr std::chrono::milliseconds kDownloadSpan{4000};
constexpr std::size_t kPiece = 64 * 1024;

struct DemoUpdate {
  std::string version;
  std::shared_ptr<const std::string> package;
  std::string signature;  // Base64 of the ".minisig" file
};

// The patch version after `version` ("1.0.7" gives "1.0.8").
std::string next_version(std::string_view version) {
  const std::size_t dot = version.rfind('.');
  auto patch = base::text::parse_u16(version.substr(dot + 1));
  return std::string(version.substr(0, dot + 1)) + std::to_string(patch ? *patch + 1 : 1);
}

std::optional<DemoUpdate> read_update(const std::filesystem::path& dir) {
  auto package = base::read_file(dir / "update" / "zorv-cli.app.tar.gz");
  auto signature = base::read_file(dir / "update" / "zorv-cli.app.tar.gz.minisig");
  if (!package || !signature) return std::nullopt;
  return DemoUpdate{next_version(zorv_cli_lib::shell::kVersion),
                    std::make_shared<const std::string>(std::move(*package)),
                    base::base64_encode(*signature)};
}

// `port` is read per request: it is known only once the server listens.
void serve_update(httplib::Server& server, const DemoUpdate& update, const int& port) {
  server.Get("/updates/zorv-cli/latest.json", [update, &port](const httplib::Request&,
                                                              httplib::Response& response) {
    base::json manifest = {
        {"version", update.version},
        {"notes", "演示用的新版本：内容与当前版本相同"},
        {"pub_date", "2026-12-01T08:00:00Z"},
        {"platforms",
         {{"darwin-x86_64",
           {{"url", fmt::format("https://127.0.0.1:{}/packages/zorv-cli.app.tar.gz", port)},
            {"signature", update.signature}}}}}};
    response.set_content(manifest.dump(), "application/json");
  });
  const auto package = update.package;
  const auto pieces = std::max<std::size_t>(package->size() / kPiece, 1);
  const auto pause = kDownloadSpan / pieces;
  server.Get("/packages/zorv-cli.app.tar.gz", [package, pause](const httplib::Request&,
                                                               httplib::Response& response) {
    response.set_content_provider(
        package->size(), "application/octet-stream",
        [package, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset > 0) std::this_thread::sleep_for(pause);
          return sink.write(package->data() + offset, std::min(length, kPiece));
        });
  });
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
  const auto update = read_update(dir);
  if (update) serve_update(server.server(), *update, port);
  server.start();
  port = server.port();
  auto trusted = base::write_file(
      std::filesystem::path(root) / "var/db/zorv-standin/trusted-roots.pem", server.ca_pem(), 0644);
  auto config = base::write_file(dir / "demo-config.json",
                                 demo_config(port, {"本地节点 A", "本地节点 B"}).dump(2), 0644);
  auto link = base::write_file(
      dir / "link.txt",
      fmt::format("https://zorv:{}@127.0.0.1:{}/v1/mobile/profile\n", kToken, port), 0644);
  base::Result<void> settings;
  if (update) {
    settings = base::write_file(
        std::filesystem::path(root) / "var/db/zorv-standin/updater.json",
        base::json{{"endpoint", server.url("/updates/zorv-cli/latest.json")}}.dump(), 0644);
  }
  for (const auto* written : {&trusted, &config, &link, &settings}) {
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
