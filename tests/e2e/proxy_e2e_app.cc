// A stand-in for the desktop application in the system-proxy scenarios: it drives the real
// `ProxyController` the way the application does and is then killed or asked to recover.
// Run from inside a bundle so that the proxy guard beside it is found and started.
//   zorv-proxy-e2e-app enable PORT MARKER   enable, create MARKER, then wait to be killed
//   zorv-proxy-e2e-app recover              the start-up recovery of a fresh process
//   zorv-proxy-e2e-app ensure-guard         start the guard agent; prints "ok" or the error
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/sandbox.h"
#include "sysproxy/controller.h"
#include "sysproxy/guard_launch.h"

namespace {

using zorv_cli_lib::proxy::ProxyController;

std::shared_ptr<ProxyController> make_controller() {
  const char* home = std::getenv("HOME");
  return ProxyController::with_backend(std::filesystem::path(home ? home : "") / ".zorv-cli",
                                       std::make_unique<zorv_cli_lib::proxy::macos::MacProxy>());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto root = base::sandbox::check_root(); !root) {
    std::fprintf(stderr, "%s\n", root.error().message.c_str());
    return 1;
  }
  base::log::set_sink(
      [](base::log::Level level, std::string_view target, std::string_view message) {
        std::fprintf(stderr, "%s %.*s %.*s\n", std::string(base::log::level_name(level)).c_str(),
                     static_cast<int>(target.size()), target.data(),
                     static_cast<int>(message.size()), message.data());
      });
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "enable" && argc == 4) {
    std::uint16_t port = 0;
    const std::string text = argv[2];
    std::from_chars(text.data(), text.data() + text.size(), port);
    auto controller = make_controller();
    if (auto enabled = controller->enable(port); !enabled) {
      std::fprintf(stderr, "enable: %s\n", enabled.error().c_str());
      return 1;
    }
    if (!base::write_file(argv[3], "enabled")) return 1;
    for (;;) ::pause();
  }
  if (command == "recover" && argc == 2) {
    make_controller()->recover_on_startup();
    return 0;
  }
  if (command == "ensure-guard" && argc == 2) {
    auto started = zorv_cli_lib::proxy::guard_launch::ensure_running(*base::real_clock());
    std::printf("%s\n", started ? "ok" : ("error: " + started.error()).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: zorv-proxy-e2e-app enable PORT MARKER | recover | ensure-guard\n");
  return 2;
}
