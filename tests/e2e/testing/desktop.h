// What the scenario tests of the real window need: a virtual X display on a free display
// number, and a WebDriver session (WebKitWebDriver on a loopback port) that starts the program
// and drives its web view. Each object owns the processes it starts and ends them by pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "sim/testing/sandbox.h"

namespace zorv_e2e {

// Why the display stack cannot run here (a missing program), or nothing when it can.
std::optional<std::string> missing_display_stack();

// The environment of a desktop program of `sandbox`'s user on `display`: this one's, with the
// sandbox's root and home, and none of the session's own Wayland, bus or runtime folder.
std::vector<std::string> sandbox_environment(const zorv_sim::testing::SandboxEnv& sandbox,
                                             const std::string& display);

class VirtualDisplay {
 public:
  // Starts Xvfb on the first free display number, 1280 × 800.
  static base::Result<VirtualDisplay> start();
  VirtualDisplay(VirtualDisplay&& other) noexcept
      : m_server(std::exchange(other.m_server, std::nullopt)), m_name(std::move(other.m_name)) {}
  VirtualDisplay& operator=(VirtualDisplay&&) = delete;
  ~VirtualDisplay();
  const std::string& name() const { return m_name; }  // ":N"

 private:
  VirtualDisplay() = default;
  std::optional<base::Child> m_server;
  std::string m_name;
};

class WebDriver {
 public:
  // Starts WebKitWebDriver with `env` and opens a session that launches `binary` with `args`.
  // `launcher` comes before the driver's command line (for example a change of user, so that
  // the driver and the program it starts run as that user).
  static base::Result<WebDriver> start(const std::filesystem::path& binary,
                                       std::vector<std::string> args, std::vector<std::string> env,
                                       const std::vector<std::string>& launcher = {});
  WebDriver(WebDriver&& other) noexcept
      : m_driver(std::exchange(other.m_driver, std::nullopt)),
        m_port(other.m_port),
        m_session(std::exchange(other.m_session, std::string())) {}
  WebDriver& operator=(WebDriver&&) = delete;
  ~WebDriver();

  // The first element matching the CSS selector, waiting up to `limit` for it.
  base::Result<std::string> find(const std::string& css,
                                 std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<std::string> find_all(const std::string& css);
  base::Result<void> click(const std::string& element);
  base::Result<void> type(const std::string& element, const std::string& text);
  base::Result<std::string> text(const std::string& element);
  base::Result<std::string> property(const std::string& element, const std::string& name);
  // Runs `script` (a function body) in the page and answers its return value.
  base::Result<base::json> execute(const std::string& script);
  // Runs `script` (a function body) that ends by calling `done(value)`; answers the value.
  base::Result<base::json> execute_async(const std::string& script);
  // Waits until `script` returns true in the page.
  base::Result<void> wait_until(const std::string& script, const std::string& what,
                                std::chrono::seconds limit = std::chrono::seconds(60));
  base::Result<void> screenshot(const std::filesystem::path& path);
  base::Result<void> end_session();
  // The driver's process id: the program it started is its child.
  pid_t driver_pid() const { return m_driver ? m_driver->pid() : -1; }

 private:
  WebDriver() = default;
  base::Result<base::json> call(const std::string& method, const std::string& path,
                                const base::json& body = nullptr);

  std::optional<base::Child> m_driver;
  int m_port = 0;
  std::string m_session;
};

}  // namespace zorv_e2e
