/*
 * Records what the application sends to its shell and hosts a loopback subscription provider, so
 * that tests can drive the real state without a window. Events, effects and replies are appended
 * under a mutex and announced through a condition variable, which the wait methods use to sleep
 * until their condition holds. `TestApp` joins the parts: the provider first writes its CA file,
 * then the state is built with an HTTP client that reads it. Teardown has a fixed order too,
 * because queued tasks refer to the shell.
 */
#include "app/shell/testing/recording_shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/tunnel_parts.h"
#include "base/crypto.h"
#include "base/fs.h"

namespace zorv_cli_lib::testing {

// Both calls are made here, while the mutex and the recorded lists still exist; by the time the
// base class's destructor runs, these members are gone.
RecordingShell::~RecordingShell() {
  request_stop();
  clear_state();
}

base::Result<void> RecordingShell::emit(std::string_view event, const base::ordered_json& payload) {
  {
    // The lock ends before the notify, so a woken waiter does not block at once on the same mutex.
    std::lock_guard lock(m_mutex);
    m_events.push_back(RecordedEvent{std::string(event), payload});
  }
  m_changed.notify_all();
  return {};
}

base::Result<void> RecordingShell::create_tray(shell::TrayIconKind icon,
                                               std::vector<shell::MenuItem>, shell::MenuHandler) {
  // The kind is recorded as its number, in the same form as a later icon change, so the two cannot
  // be told apart in the effects. The menu and its handler are dropped.
  record(fmt::format("tray_icon {}", static_cast<int>(icon)));
  return {};
}

base::Result<void> RecordingShell::set_tray_icon(shell::TrayIconKind icon) {
  record(fmt::format("tray_icon {}", static_cast<int>(icon)));
  return {};
}

base::Result<void> RecordingShell::set_menu_item_text(std::string_view id, std::string_view text) {
  record(fmt::format("menu {} {}", id, text));
  return {};
}

base::Result<std::filesystem::path> RecordingShell::app_data_dir() {
  return shell::default_app_data_dir(shell::kIdentifier);
}

std::vector<RecordedEvent> RecordingShell::events() {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<RecordedEvent> RecordingShell::events_named(std::string_view name) {
  std::lock_guard lock(m_mutex);
  std::vector<RecordedEvent> found;
  for (const auto& event : m_events) {
    if (event.name == name) found.push_back(event);
  }
  return found;
}

bool RecordingShell::wait_for_events(std::string_view name, std::size_t count,
                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  // The condition is tested before the first sleep, so events emitted before the call count too:
  // with one already recorded and `count` 2, one more ends the wait. Recorded effects also wake
  // it, which just leads to a recount. The result is false when the limit passes first.
  return m_changed.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& event : m_events) seen += event.name == name ? 1 : 0;
    return seen >= count;
  });
}

std::vector<std::string> RecordingShell::effects() {
  std::lock_guard lock(m_mutex);
  return m_effects;
}

void RecordingShell::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
  m_effects.clear();
}

void RecordingShell::record(std::string effect) {
  {
    std::lock_guard lock(m_mutex);
    m_effects.push_back(std::move(effect));
  }
  m_changed.notify_all();
}

std::optional<base::ordered_json> RecordedReply::answer() {
  std::lock_guard lock(m_mutex);
  return m_answer;
}

std::optional<base::ordered_json> RecordedReply::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  // The outcome of the wait is ignored: after a timeout the answer is still empty, and that tells
  // the caller.
  m_changed.wait_for(lock, limit, [&] { return m_answer.has_value(); });
  return m_answer;
}

int RecordedReply::answers() {
  std::lock_guard lock(m_mutex);
  return m_answers;
}

void RecordedReply::set(const char* key, base::ordered_json value) {
  {
    std::lock_guard lock(m_mutex);
    ++m_answers;
    // The first answer is kept and later ones just raise the count. A resolve followed by a reject
    // leaves {"ok": ...} with `answers()` at 2, which lets a test detect a double reply.
    if (!m_answer) m_answer = base::ordered_json{{key, std::move(value)}};
  }
  m_changed.notify_all();
}

// Members are built in declaration order, so the provider has written its CA file before the body
// creates the state. The HTTP client reads that file once, when it is made; a later file would
// leave the provider untrusted.
TestApp::TestApp(std::shared_ptr<base::Clock> clock)
    : m_runtime(std::make_unique<base::Runtime>(std::move(clock))),
      m_shell(std::make_unique<RecordingShell>(
          *m_runtime, m_sandbox.root() / "Applications/zorv-cli.app/Contents/Resources")),
      m_server(std::make_unique<SubscriptionServer>(m_sandbox)) {
  tun_identity::install();
  auto data_dir = m_sandbox.app_data_dir();
  auto made = AppState::create(
      data_dir, shell::kIdentifier, *m_shell->resource_dir() / "runtime" / "sing-box",
      [&] { return make_tunnel_parts(data_dir, *m_runtime); }, *m_runtime);
  if (!made) {
    // The failure is recorded without throwing, and `m_state` stays null, so `state()` must not be
    // used after it.
    ADD_FAILURE() << "AppState: " << made.error().message;
    return;
  }
  m_state = *made;
  m_shell->manage<AppState>(m_state);
}

TestApp::~TestApp() {
  // The stop request comes first so that loops watching the token can end before the run time is
  // destroyed below.
  m_shell->stop();
  m_server.reset();
  m_state.reset();
  // Drain the tasks while the shell they hold still exists.
  m_runtime.reset();
  m_shell.reset();
}

// With 2 nodes the outbounds are "proxy", "node-1", "node-2" and "direct", in that order. With 0
// just "direct" remains: the selector and the route, which names the selector as its final
// outbound, are both left out.
std::string sample_config(int nodes) {
  base::ordered_json outbounds = base::ordered_json::array();
  base::ordered_json members = base::ordered_json::array();
  for (int i = 1; i <= nodes; ++i) members.push_back(fmt::format("node-{}", i));
  if (nodes > 0) {
    outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
  }
  for (int i = 1; i <= nodes; ++i) {
    outbounds.push_back({{"type", "socks"},
                         {"tag", fmt::format("node-{}", i)},
                         {"server", "127.0.0.1"},
                         {"server_port", 9}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  base::ordered_json config{{"outbounds", outbounds}};
  if (nodes > 0) {
    config["route"] = {{"rules", base::ordered_json::array(
                                     {{{"domain_suffix", {".cn"}}, {"outbound", "direct"}}})},
                       {"final", "proxy"}};
  }
  return config.dump();
}

std::string token_for(std::string_view tail) {
  // The tail follows the prefix and the padding comes last: "abc" gives "zv_abc" and 40 times "x".
  // Tails that differ just by a trailing "x" therefore give the same token, and a tail above 43
  // characters makes the result longer than 46.
  std::string token = "zv_" + std::string(tail);
  while (token.size() < 46) token.push_back('x');
  return token;
}

SubscriptionServer::SubscriptionServer(const zorv_sim::testing::SandboxEnv& sandbox)
    : m_server(std::make_unique<zorv_sim::testing::HttpsServer>()) {
  // A busy machine may take seconds to finish a TLS handshake under the sanitizers; the
  // server's own 5-second limits would then cut the exchange.
  m_server->server().set_read_timeout(60, 0);
  m_server->server().set_write_timeout(60, 0);
  m_server->server().set_keep_alive_timeout(60);
  m_server->server().Get("/v1/mobile/profile",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::string token;
                           std::string auth = request.get_header_value("Authorization");
                           // The header's payload decodes to "zorv:<token>", so 6 characters are
                           // cut before decoding and 5 after. A missing header, bad base64 or
                           // another user name leaves the token empty, and the request is counted
                           // under the empty string.
                           if (auth.rfind("Basic ", 0) == 0) {
                             auto decoded = base::base64_decode(auth.substr(6));
                             if (decoded && decoded->rfind("zorv:", 0) == 0)
                               token = decoded->substr(5);
                           }
                           Hook hook;
                           // A token without a registered answer gets this 401.
                           Answer answer{401, "", {}};
                           {
                             // Answer and hook are copied under the lock and the hook runs after
                             // it is released, so a hook may call `answer()` or `requests()`
                             // without a deadlock. An answer changed by the hook applies from the
                             // next request on, since this one already has its copy.
                             std::lock_guard lock(m_mutex);
                             ++m_requests[token];
                             if (auto found = m_answers.find(token); found != m_answers.end())
                               answer = found->second;
                             if (auto found = m_hooks.find(token); found != m_hooks.end())
                               hook = found->second;
                           }
                           if (hook) hook();
                           response.status = answer.status;
                           for (const auto& [name, value] : answer.headers)
                             response.set_header(name, value);
                           response.set_content(answer.body, "application/json");
                           // The application's client pools connections; an idle one would
                           // hold the server's shutdown for the whole keep-alive wait.
                           response.set_header("Connection", "close");
                         });
  m_server->start();
  // Kept as a copy, so `link()` and `host()` still work after `shut_down()` has destroyed the
  // server.
  m_port = m_server->port();
  auto roots = sandbox.state_dir() / "trusted-roots.pem";
  if (auto written = base::write_file(roots, m_server->ca_pem(), 0644); !written) {
    ADD_FAILURE() << written.error().message;
  }
}

void SubscriptionServer::answer(const std::string& token, Answer answer) {
  std::lock_guard lock(m_mutex);
  m_answers[token] = std::move(answer);
}

void SubscriptionServer::on_request(const std::string& token, Hook hook) {
  std::lock_guard lock(m_mutex);
  m_hooks[token] = std::move(hook);
}

std::string SubscriptionServer::link(const std::string& token) const {
  return fmt::format("https://zorv:{}@{}/v1/mobile/profile", token, host());
}

std::string SubscriptionServer::host() const { return fmt::format("127.0.0.1:{}", m_port); }

int SubscriptionServer::requests(const std::string& token) {
  std::lock_guard lock(m_mutex);
  // The lookup inserts a zero for an unknown token, so the method changes the map and cannot be
  // const.
  return m_requests[token];
}

void SubscriptionServer::shut_down() { m_server.reset(); }

}  // namespace zorv_cli_lib::testing
