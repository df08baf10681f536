/*
 * Serves tunnel requests over an XPC listener, answering from the script when it has an entry for
 * the method and otherwise by running a child process as the core. Each message passes through
 * handle, which records it, applies a scripted delay or action, and unless that ends the exchange
 * sends a reply built by dictionary_of or realistic. The core, its controller details and the set
 * of leases are shared by all connections under m_mutex. Setup has to be complete before the
 * listener is resumed, as messages can arrive from then on.
 */
#include "tun/testing/fake_helper.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sandbox.h"
#include "base/utf8.h"
#include "platform/codesign.h"
#include "sim/sim.h"
#include "tun/testing/fake_tun.h"

namespace zorv_tun::testing {
namespace {

using platform::xpc::Dictionary;

constexpr std::string_view kName = "fake-helper";
constexpr std::string_view kCore = "/Applications/zorv-cli.app/Contents/Resources/runtime/sing-box";

std::string rfc3339_now() {
  const std::time_t now = std::time(nullptr);
  // UTC is needed because the format ends in a literal Z. The text is 20 characters plus the
  // terminator, which fits the buffer.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Dictionary refusal(std::string_view code, std::string message) {
  Dictionary reply;
  reply.set_bool("ok", false);
  reply.set_string("code", std::string(code));
  reply.set_string("message", std::move(message));
  return reply;
}

Dictionary ok() {
  Dictionary reply;
  reply.set_bool("ok", true);
  return reply;
}

void record(const std::function<void(base::json&)>& change) {
  (void)zorv_sim::update_state(kName, [&](base::json& state) {
    // The callers index by key and append, which creates missing members in an object but throws
    // on other JSON types.
    if (!state.is_object()) state = base::json::object();
    change(state);
  });
}

// The scripted answer for this request, if any (a queued one is used up).
std::optional<base::json> scripted(const std::string& method) {
  std::optional<base::json> answer;
  auto knobs_path = zorv_sim::state_dir() / "knobs" / fmt::format("{}.json", kName);
  (void)zorv_sim::update_state("fake-helper-script", [&](base::json&) {
    auto text = base::read_file(knobs_path);
    if (!text) return;
    auto knobs = base::parse_json(*text);
    if (!knobs || !knobs->is_object()) return;
    // Indexing adds missing members to this local copy only; the file is rewritten just when an
    // answer is taken. With a queue of A, B and a method entry C, three requests get A, B and C.
    base::json& queue = (*knobs)["queue"][method];
    if (queue.is_array() && !queue.empty()) {
      answer = queue.front();
      queue.erase(queue.begin());
      if (auto rewritten = base::dump_pretty(*knobs))
        (void)base::write_file(knobs_path, *rewritten);
      return;
    }
    const base::json& methods = (*knobs)["methods"];
    if (methods.is_object() && methods.contains(method)) answer = methods[method];
  });
  return answer;
}

}  // namespace

// Values of other kinds, such as null, 4.5 or an array, are left out, as is a string_hex that does
// not decode. Anything but an object gives an empty dictionary.
Dictionary FakeHelper::dictionary_of(const base::json& object) {
  Dictionary d;
  if (!object.is_object()) return d;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) {
      d.set_string(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      d.set_bool(key, value.get<bool>());
    } else if (value.is_number_integer()) {
      d.set_int64(key, value.get<std::int64_t>());
    } else if (value.is_object() && value.contains("data")) {
      d.set_data(key, value["data"].get<std::string>());
    } else if (value.is_object() && value.contains("string_hex")) {
      // JSON text has to be valid UTF-8, so hex is the way to script a malformed string: "ff"
      // becomes a string of the single byte 0xFF.
      auto bytes = base::hex_decode(value["string_hex"].get<std::string>());
      if (bytes) d.set_string(key, std::string(bytes->begin(), bytes->end()));
    }
  }
  return d;
}

base::Result<std::unique_ptr<FakeHelper>> FakeHelper::start(
    std::string_view service, Restart restart,
    const std::function<base::Result<void>()>& before_serving) {
  std::unique_ptr<FakeHelper> helper(new FakeHelper());
  helper->m_restart = restart;
  helper->m_listener = TRY(platform::xpc::Listener::create(service));
  const base::json knobs = zorv_sim::read_knobs(kName);
  if (knobs.contains("client_requirement") && knobs["client_requirement"].is_string()) {
    auto set =
        helper->m_listener->set_peer_requirement(knobs["client_requirement"].get<std::string>());
    if (!set) return base::fail(base::Error::invalid_input("bad client requirement"));
  }
  if (before_serving) TRY_VOID(before_serving());
  // The callbacks hold a plain pointer, so the helper must outlive its listener's activity; the
  // destructor shuts the listener down before the members go.
  FakeHelper* self = helper.get();
  helper->m_listener->resume(
      {.on_message = [self](const std::shared_ptr<platform::xpc::ServerConnection>& connection,
                            Dictionary request) { self->handle(connection, std::move(request)); },
       .on_end =
           [self](const std::shared_ptr<platform::xpc::ServerConnection>& connection) {
             std::lock_guard lock(self->m_mutex);
             // Connections that never took a lease erase nothing and leave the recorded count
             // untouched.
             if (self->m_leases.erase(connection.get()) > 0) {
               const int open = static_cast<int>(self->m_leases.size());
               record([&](base::json& s) { s["leases"] = open; });
             }
           },
       .on_refused =
           [](std::string_view reason) {
             const std::string text(reason);
             record([&](base::json& s) { s["refused"].push_back(text); });
           }});
  return helper;
}

FakeHelper::~FakeHelper() { shutdown(); }

void FakeHelper::shutdown() {
  {
    // Released again before the listener is shut down, because the message and end callbacks take
    // this mutex too.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_stopping_changed.notify_all();
  if (m_listener) m_listener->shutdown();
  std::lock_guard lock(m_mutex);
  stop_core();
}

// Callers hold m_mutex. Waiting after the signal reaps the child, so the old core is gone before a
// new one is spawned. Does nothing when no core runs.
void FakeHelper::stop_core() {
  if (!m_core) return;
  (void)m_core->kill(SIGTERM);
  (void)m_core->wait();
  m_core.reset();
}

void FakeHelper::handle(const std::shared_ptr<platform::xpc::ServerConnection>& connection,
                        Dictionary request) {
  const std::string method = request.get_string("method").value_or("");
  // Recorded before any delay or action, so dropped requests and those that end the process are
  // counted too. The config is made valid UTF-8 because it is stored as JSON text.
  record([&](base::json& s) {
    s["calls"].push_back(method);
    if (auto config = request.get_data("config")) s["configs"].push_back(base::lossy_utf8(*config));
  });
  std::optional<base::json> answer = scripted(method);
  if (answer && answer->contains("delay_ms")) {
    // The wait gives up the mutex, so other connections are served during the delay. The predicate
    // ends it at once if shutdown has already begun.
    std::unique_lock lock(m_mutex);
    m_stopping_changed.wait_for(lock, std::chrono::milliseconds((*answer)["delay_ms"].get<int>()),
                                [this] { return m_stopping; });
  }
  const std::string action = answer ? answer->value("action", "") : "";
  if (action == "drop") {
    connection->cancel();
    return;
  }
  if (action == "exit") {
    std::lock_guard lock(m_mutex);
    // _Exit runs no destructors, so the core has to be ended explicitly or it would outlive the
    // helper.
    stop_core();
    std::_Exit(answer->value("exit_status", 1));
  }
  Dictionary reply = answer && answer->contains("reply") ? dictionary_of((*answer)["reply"])
                                                         : realistic(method, request, connection);
  (void)connection->send(reply);
  // A scripted restart only sends its answer: the core keeps running and the process stays up. In
  // the unscripted case realistic has already stopped the core.
  if (method == "restart" && !answer) {
    // As the real helper: the reply leaves first, then the process ends for launchd to
    // start the new image. Only a helper of its own process exits.
    if (m_restart == Restart::kExits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(75);
    }
  }
}

void FakeHelper::describe_core(Dictionary& reply) const {
  reply.set_int64("pid", m_core->pid());
  reply.set_string("clash_addr", m_clash_addr);
  reply.set_string("clash_secret", m_secret);
  reply.set_string("since", m_since);
  reply.set_bool("dns_applied", true);
}

Dictionary FakeHelper::realistic(const std::string& method, const Dictionary& request,
                                 const std::shared_ptr<platform::xpc::ServerConnection>& c) {
  std::lock_guard lock(m_mutex);
  if (m_core) {
    // A core that has exited by itself, or whose state cannot be read, is dropped first, so
    // "status" does not report a dead pid.
    if (auto done = m_core->try_wait(); !done || *done) m_core.reset();
  }
  if (method == "status") {
    Dictionary reply = ok();
    reply.set_bool("running", m_core.has_value());
    if (auto self = platform::codesign::self_info()) reply.set_string("helper_build", self->unique);
    reply.set_string("helper_version", "1.0.7");
    if (!m_core) {
      reply.set_int64("pid", 0);
      return reply;
    }
    describe_core(reply);
    return reply;
  }
  if (method == "start") {
    auto parsed = base::parse_json(request.get_data("config").value_or(""));
    if (!parsed || !parsed->is_object()) return refusal("config_invalid", "配置不是 JSON 对象");
    // Comes after the config check, so a malformed config leaves the running core alone. If
    // writing or spawning fails below, no core is left running.
    stop_core();
    const std::uint16_t port = free_loopback_port();
    // 16 random bytes give a secret of 32 hex characters, new for each start. Together with the
    // address it replaces any clash_api section the caller sent.
    m_secret = base::hex_lower(base::random_bytes(16));
    m_clash_addr = fmt::format("127.0.0.1:{}", port);
    (*parsed)["experimental"]["clash_api"] = {{"external_controller", m_clash_addr},
                                              {"secret", m_secret}};
    // The process id keeps helpers in different processes that share the state directory from
    // overwriting each other's config.
    const auto path = zorv_sim::state_dir() / fmt::format("fake-helper-tun-{}.json", ::getpid());
    auto text = base::dump_pretty(*parsed);
    if (!text || !base::write_file(path, *text)) return refusal("internal", "写配置失败");
    base::Command command;
    command.argv = {base::sandbox::system_path(kCore).string(), "run", "-c", path.string()};
    command.out = base::Stdio::null();
    command.err = base::Stdio::null();
    auto child = base::Child::spawn(command);
    if (!child) return refusal("tun_start_failed", child.error().message);
    m_core = std::move(*child);
    m_since = rfc3339_now();
    Dictionary reply = ok();
    describe_core(reply);
    return reply;
  }
  if (method == "stop" || method == "restart") {
    stop_core();
    return ok();
  }
  if (method == "lease") {
    // The set is keyed by connection, so asking twice on one connection still counts as one lease.
    // The pointers serve as keys and are never dereferenced.
    m_leases.insert(c.get());
    const int open = static_cast<int>(m_leases.size());
    record([&](base::json& s) { s["leases"] = open; });
    return ok();
  }
  if (method == "flush_dns" || method == "restore_dns") return ok();
  return refusal("bad_request", fmt::format("未知方法：{}", method));
}

}  // namespace zorv_tun::testing
