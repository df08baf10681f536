/*
 * Runs an X server and a WebDriver server as child processes and drives a web page over HTTP. The
 * display comes first: its name goes into the environment built by sandbox_environment, which
 * WebDriver::start passes to the driver, so the display has to outlive the driver. Page operations
 * build a path from the session id and go through call, which turns an answer into a JSON value or
 * an error. Elements are plain id strings, obtained from find or find_all and handed back to
 * click, type, text and property. Both destructors end their child through the same stop helper.
 */
#include "tests/e2e/testing/desktop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net/socket.h"
#include "base/result.h"

namespace zorv_e2e {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The key under which the driver's answers carry an element's id; find_all reads it from each
// match.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// How often a wait looks at the page again: each look is one short request to the driver, so
// looking often costs little and a step goes on soon after the page has changed.
constexpr auto kPagePoll = std::chrono::milliseconds(50);

// A port the system hands out now; the driver binds it right after, and a start that loses
// the race is retried with another.
int free_port() {
  auto port = base::net::free_loopback_port();
  return port ? *port : 0;
}

// Asks with SIGTERM, looks up to 100 times at 50 ms intervals (about 5 s), then uses SIGKILL and
// reaps the child. An empty optional, as a moved-from owner has, makes this a no-op.
void stop(std::optional<base::Child>& child) {
  if (!child) return;
  (void)child->kill(SIGTERM);
  for (int i = 0; i < 100; ++i) {
    auto done = child->try_wait();
    // A failed check ends the wait just as an exit does; testing it first keeps *done from being
    // read without a value.
    if (!done || *done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child->kill(SIGKILL);
  (void)child->wait();
}

}  // namespace

std::optional<std::string> missing_display_stack() {
  for (const char* program : {kXvfb, kDriver}) {
    if (::access(program, X_OK) != 0) return fmt::format("{} is not installed", program);
  }
  return std::nullopt;
}

base::Result<VirtualDisplay> VirtualDisplay::start() {
  // Xvfb picks a free display number itself and writes it to the descriptor we give it.
  int fds[2];
  // Close-on-exec keeps both ends out of other programs spawned meanwhile. A stray copy of the
  // write end would stop the read below from seeing end of file when Xvfb dies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::from_errno(errno, "pipe"));
  // Its standard output is the pipe: "-displayfd 1".
  auto child = base::Child::spawn(base::Command{
      .argv = {kXvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      .out = base::Stdio::from_fd(fds[1]),
      .err = base::Stdio::null()});
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return base::fail(child.error());
  }
  // The child moves into the object before the wait, so an early return below stops Xvfb through
  // the destructor.
  VirtualDisplay display;
  display.m_server.emplace(std::move(*child));
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 200 ms slices let the loop recheck its deadline; a timeout and an interrupted poll are
    // both simply tried again.
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char c;
    // One byte at a time up to the newline: "7\n" gives the name ":7". End of file or a read error
    // also ends the loop, and with no digit read that becomes the error below.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) return base::fail(base::Error::other("Xvfb did not report its display"));
  display.m_name = ":" + number;
  return display;
}

VirtualDisplay::~VirtualDisplay() { stop(m_server); }

base::Result<WebDriver> WebDriver::start(const std::filesystem::path& binary,
                                         std::vector<std::string> args,
                                         std::vector<std::string> env,
                                         const std::vector<std::string>& launcher) {
  base::Error last = base::Error::other("no attempt");
  // Only a driver that never became ready is tried again. A failed spawn or a refused session
  // returns at once, since another port would not help. Each attempt has its own WebDriver, so
  // continue destroys it and stops its process before the next one starts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    WebDriver driver;
    driver.m_port = free_port();
    // The recorded pid is that of the first program in argv, so a launcher has to exec the driver,
    // not fork it, if driver_pid is to name the driver.
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {kDriver, fmt::format("--port={}", driver.m_port)});
    auto child = base::Child::spawn(base::Command{.argv = std::move(argv),
                                                  .env = env,
                                                  .out = base::Stdio::null(),
                                                  .err = base::Stdio::null()});
    if (!child) return base::fail(child.error());
    driver.m_driver.emplace(std::move(*child));
    // Ready once its status answers; a driver that lost its port exits.
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      auto exited = driver.m_driver->try_wait();
      if (!exited || *exited) break;
      // While the driver is still starting, the refused connection comes back as an error and only
      // means another look in 100 ms.
      ready = driver.call("GET", "/status").has_value();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
      last = base::Error::other("WebKitWebDriver did not start");
      continue;
    }
    base::json options{{"binary", binary.string()}, {"args", args}};
    auto session =
        driver.call("POST", "/session",
                    {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
    if (!session) return base::fail(session.error().context("new WebDriver session"));
    // From here on the id is part of each page request's path, and its being non-empty tells the
    // destructor that there is a session to end.
    driver.m_session = (*session)["sessionId"].get<std::string>();
    return driver;
  }
  return base::fail(last);
}

WebDriver::~WebDriver() {
  // Ending the session formats text and talks HTTP, either of which may throw; a destructor
  // must not. The driver is stopped whatever the session's end did.
  try {
    if (!m_session.empty()) (void)end_session();
  } catch (const std::exception&) {
    // The session dies with the driver below.
  }
  stop(m_driver);
}

// Answers the "value" member of the driver's reply, which may be JSON null for commands without a
// result. No reply, a body that is not JSON or lacks "value", and any status but 200 become errors
// that name the method and path.
base::Result<base::json> WebDriver::call(const std::string& method, const std::string& path,
                                         const base::json& body) {
  httplib::Client client("127.0.0.1", m_port);
  // Creating a session or running a script is answered only when the work is done, hence the long
  // read limit beside a short one for connecting.
  client.set_read_timeout(std::chrono::seconds(120));
  client.set_connection_timeout(std::chrono::seconds(5));
  httplib::Result res =
      method == "GET" ? client.Get(path)
      : method == "DELETE"
          ? client.Delete(path)
          : client.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!res) return base::fail(base::Error::other(fmt::format("{} {}: no answer", method, path)));
  // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
  auto parsed = base::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("value")) {
    return base::fail(base::Error::other(fmt::format("{} {}: {}", method, path, res->body)));
  }
  if (res->status != 200) {
    return base::fail(base::Error::other(
        fmt::format("{} {}: {} {}", method, path, res->status, parsed["value"].dump())));
  }
  return parsed["value"];
}

// Looks before it checks the deadline, so even a limit of zero gets one try. Request errors look
// like "no match" here, because find_all answers an empty list for them, and so end as a timeout.
base::Result<std::string> WebDriver::find(const std::string& css, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto found = find_all(css);
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(base::Error::timed_out("no element matches " + css));
    }
    std::this_thread::sleep_for(kPagePoll);
  }
}

std::vector<std::string> WebDriver::find_all(const std::string& css) {
  std::vector<std::string> ids;
  auto found = call("POST", fmt::format("/session/{}/elements", m_session),
                    {{"using", "css selector"}, {"value", css}});
  if (found && found->is_array()) {
    for (const auto& element : *found) ids.push_back(element[kElementKey].get<std::string>());
  }
  return ids;
}

base::Result<void> WebDriver::click(const std::string& element) {
  TRY(call("POST", fmt::format("/session/{}/element/{}/click", m_session, element)));
  return {};
}

// WebDriver types at the end of what the field already holds and does not clear it: "b" sent to a
// field with "a" leaves "ab".
base::Result<void> WebDriver::type(const std::string& element, const std::string& text) {
  TRY(call("POST", fmt::format("/session/{}/element/{}/value", m_session, element),
           {{"text", text}}));
  return {};
}

base::Result<std::string> WebDriver::text(const std::string& element) {
  auto value = TRY(call("GET", fmt::format("/session/{}/element/{}/text", m_session, element)));
  return value.is_string() ? value.get<std::string>() : std::string();
}

base::Result<std::string> WebDriver::property(const std::string& element, const std::string& name) {
  auto value =
      TRY(call("GET", fmt::format("/session/{}/element/{}/property/{}", m_session, element, name)));
  // Other JSON types come back as their text: a checked box gives "true", a missing property
  // "null".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The script needs a return statement; without one the answer is null.
base::Result<base::json> WebDriver::execute(const std::string& script) {
  return call("POST", fmt::format("/session/{}/execute/sync", m_session),
              {{"script", script}, {"args", base::json::array()}});
}

// WebDriver appends its callback to the script's arguments. The list sent is empty, so the last
// argument is that callback, and the prefix names it done.
base::Result<base::json> WebDriver::execute_async(const std::string& script) {
  return call("POST", fmt::format("/session/{}/execute/async", m_session),
              {{"script", "const done = arguments[arguments.length - 1];\n" + script},
               {"args", base::json::array()}});
}

base::Result<void> WebDriver::wait_until(const std::string& script, const std::string& what,
                                         std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto value = execute(script);
    // Only the JSON boolean true ends the wait, not 1 or a non-empty string. A failed script
    // counts as "not yet", so an error that persists surfaces as the timeout.
    if (value && *value == true) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(base::Error::timed_out("waited in vain for " + what));
    }
    std::this_thread::sleep_for(kPagePoll);
  }
}

base::Result<void> WebDriver::screenshot(const std::filesystem::path& path) {
  auto value = TRY(call("GET", fmt::format("/session/{}/screenshot", m_session)));
  auto png = TRY(base::base64_decode(value.get<std::string>()));
  // Failure here is thrown as an exception, not returned in the Result.
  std::filesystem::create_directories(path.parent_path());
  return base::write_file(path, png, 0644);
}

base::Result<void> WebDriver::end_session() {
  // The id is cleared before the request, so a second call, or the destructor after an explicit
  // one, sends nothing. The driver process itself runs on until the destructor.
  std::string session = std::exchange(m_session, std::string());
  if (session.empty()) return {};
  (void)call("DELETE", fmt::format("/session/{}", session));
  return {};
}

std::vector<std::string> sandbox_environment(const zorv_sim::testing::SandboxEnv& sandbox,
                                             const std::string& display) {
  std::vector<std::string> env = base::current_environment();
  base::set_env_entry(env, "ZORV_SANDBOX_ROOT", sandbox.root().string());
  base::set_env_entry(env, "HOME", sandbox.home().string());
  base::set_env_entry(env, "DISPLAY", display);
  // GTK prefers Wayland when it finds a compositor, and the window would then open there instead
  // of on the given X display.
  base::remove_env_entry(env, "WAYLAND_DISPLAY");
  base::remove_env_entry(env, "DBUS_SESSION_BUS_ADDRESS");
  // The runtime folder of the user who started the tests is not the sandbox user's.
  base::remove_env_entry(env, "XDG_RUNTIME_DIR");
  return env;
}

}  // namespace zorv_e2e
