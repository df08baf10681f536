// "run -c PATH": serves the controller API of the configuration's "experimental"."clash_api"
// (bearer secret) and its "mixed" inbounds until SIGTERM, SIGINT or SIGKILL. The "run" member
// of the knob file steers it:
//   "exit": N             exit at once with status N
//   "never_ready": true   open neither the controller nor the inbounds
//   "ready_after_ms": N   open them only after N ms
//   "delay": {tag: ms | "fail" | "timeout", "*": ...}
//                         delay test answers for nodes whose server is not on loopback (read
//                         on every test, so a running core follows changes); without an
//                         answer such a node fails its test
//   "misroute": {group: {asked: instead}}
//                         a switch of the selector `group` to `asked` selects `instead` (a
//                         core that does not take the member it was told to)
//   "read_fails_after_switch": [group, ...]
//                         once one of these selectors has been switched while listed here,
//                         reading it answers HTTP 500 (until it is no longer listed)
//   (both read on every request, so a running core follows changes)
// A "tun" inbound registers a simulated utun interface carrying the inbound's address, with
// its routes, in the ifconfig and netstat simulators' state; SIGTERM and SIGINT remove it,
// SIGKILL leaves it behind as a killed core leaves its interface on a Mac.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "sim/net_state.h"
#include "sim/sim.h"
#include "sim/stub_core/knobs.h"
#include "sim/stub_core/mixed_inbound.h"
#include "sim/stub_core/run_state.h"
#include "sim/stub_core/stub_core.h"

namespace zorv_stub_core {
namespace {

constexpr const char* kVersion = "sing-box 1.11.0-stub";
// Enough request threads that idle keep-alive connections of a client's pool never starve
// a delay test.
constexpr std::size_t kControllerThreads = 32;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port". Anything that is not loopback is served on 127.0.0.1: this
// stand-in never listens beyond the machine.
std::optional<Endpoint> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(digits);
  if (port > 65535) return std::nullopt;
  if (!is_loopback_host(host)) host = "127.0.0.1";
  return Endpoint{host, static_cast<std::uint16_t>(port)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// A string member, or `fallback` when it is missing or not a string.
std::string string_member(const base::json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const base::json* object_member(const base::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

void answer_json(httplib::Response& res, int status, const base::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void answer_message(httplib::Response& res, int status, const std::string& message) {
  answer_json(res, status, base::json{{"message", message}});
}

// The selector faults a test asked for: the member that a switch of `group` to `member`
// really selects, and whether reading `group` fails.
std::string misrouted(const std::string& group, const std::string& member) {
  const base::json misroute = knob_section("run").value("misroute", base::json::object());
  auto entry = misroute.find(group);
  if (entry == misroute.end() || !entry->is_object()) return member;
  auto instead = entry->find(member);
  return instead != entry->end() && instead->is_string() ? instead->get<std::string>() : member;
}

bool listed_as_read_failing(const std::string& group) {
  const base::json groups =
      knob_section("run").value("read_fails_after_switch", base::json::array());
  if (!groups.is_array()) return false;
  for (const auto& name : groups) {
    if (name.is_string() && name.get<std::string>() == group) return true;
  }
  return false;
}

// Selectors switched while the knob listed them.
std::mutex g_switched_mutex;
std::set<std::string> g_switched;

bool read_fails(const std::string& group) {
  {
    std::lock_guard lock(g_switched_mutex);
    if (!g_switched.contains(group)) return false;
  }
  return listed_as_read_failing(group);
}

// Routes on the raw request target, so that a tag holding an encoded "/" stays one segment.
void route(RunState& state, const httplib::Request& req, httplib::Response& res) {
  const std::string target = req.target.substr(0, req.target.find('?'));
  if (target == "/version" && req.method == "GET") {
    answer_json(res, 200, base::json{{"meta", true}, {"premium", true}, {"version", kVersion}});
    return;
  }
  if (target == "/proxies" && req.method == "GET") {
    answer_json(res, 200, state.proxies());
    return;
  }
  if (target == "/connections" && req.method == "GET") {
    answer_json(res, 200,
                base::json{{"connections", base::json::array()},
                           {"downloadTotal", state.download_total()},
                           {"memory", 0},
                           {"uploadTotal", state.upload_total()}});
    return;
  }
  constexpr std::string_view kProxies = "/proxies/";
  if (target.rfind(kProxies, 0) == 0) {
    std::string_view rest = std::string_view(target).substr(kProxies.size());
    bool delay = false;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      if (rest.substr(slash) != "/delay") {
        answer_message(res, 404, "Resource not found");
        return;
      }
      delay = true;
      rest = rest.substr(0, slash);
    }
    const auto tag = percent_decode(rest);
    if (!tag || tag->empty()) {
      answer_message(res, 400, "Body invalid");
      return;
    }
    if (delay && req.method == "GET") {
      const std::string timeout_text = req.get_param_value("timeout");
      int timeout_ms = 0;
      try {
        timeout_ms = std::stoi(timeout_text);
      } catch (...) {
        timeout_ms = 0;
      }
      if (timeout_ms <= 0) {
        answer_message(res, 400, "Body invalid");
        return;
      }
      // The test URL is never fetched: the answer comes from a loopback connect or the knobs.
      const DelayOutcome outcome = state.delay(*tag, std::chrono::milliseconds(timeout_ms));
      if (outcome.status == 200) {
        answer_json(res, 200, base::json{{"delay", outcome.delay_ms}});
      } else {
        answer_message(res, outcome.status, outcome.message);
      }
      return;
    }
    if (!delay && req.method == "GET") {
      if (read_fails(*tag)) {
        answer_message(res, 500, "stub core: told to fail this read");
        return;
      }
      if (auto entry = state.proxy(*tag)) {
        answer_json(res, 200, *entry);
      } else {
        answer_message(res, 404, "Resource not found");
      }
      return;
    }
    if (!delay && req.method == "PUT") {
      const base::json body = base::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        answer_message(res, 400, "Body invalid");
        return;
      }
      std::string message;
      const int status =
          state.select(*tag, misrouted(*tag, body["name"].get<std::string>()), message);
      if (status == 204) {
        if (listed_as_read_failing(*tag)) {
          std::lock_guard lock(g_switched_mutex);
          g_switched.insert(*tag);
        }
        res.status = 204;
      } else {
        answer_message(res, status, message);
      }
      return;
    }
  }
  answer_message(res, 404, "Resource not found");
}

base::Result<void> start_controller(const Endpoint& endpoint, const std::string& secret,
                                    RunState& state) {
  // The server lives until the process ends.
  auto* server = new httplib::Server();
  server->new_task_queue = [] { return new httplib::ThreadPool(kControllerThreads); };
  // One request per connection: the HTTP library waits for a kept-alive connection's next
  // request in 10 ms polls with 1 ms sleeps, about 90 wake-ups a second for every idle
  // connection, and the application's client keeps one for as long as it is connected. A
  // fresh loopback connection per request costs far less. No delay for the small answers.
  server->set_keep_alive_max_count(1);
  server->set_tcp_nodelay(true);
  server->set_pre_routing_handler([secret](const httplib::Request& req, httplib::Response& res) {
    if (!secret.empty() && req.get_header_value("Authorization") != "Bearer " + secret) {
      answer_message(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method goes to one router (after the body has been read), which looks at the raw
  // target rather than the decoded path.
  auto handler = [&state](const httplib::Request& req, httplib::Response& res) {
    route(state, req, res);
  };
  server->Get(".*", handler);
  server->Put(".*", handler);
  server->Post(".*", handler);
  server->Delete(".*", handler);
  server->Patch(".*", handler);
  if (!server->bind_to_port(endpoint.host, endpoint.port)) {
    return base::fail(base::Error::other("listen tcp " + endpoint.host + ":" +
                                         std::to_string(endpoint.port) +
                                         ": bind: address already in use"));
  }
  std::thread([server] { server->listen_after_bind(); }).detach();
  return {};
}

// The simulated tunnel interface this core registered, removed again at an orderly stop.
std::optional<std::string>& tun_interface() {
  static std::optional<std::string> name;
  return name;
}

// The first "tun" inbound's IPv4 address without its prefix length, if there is one.
std::optional<std::string> tun_address(const base::json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& inbound : *inbounds) {
    if (string_member(inbound, "type", "") != "tun") continue;
    const base::json* address = nullptr;
    for (const char* key : {"address", "inet4_address"}) {
      if (auto it = inbound.find(key); it != inbound.end()) {
        address = &*it;
        break;
      }
    }
    if (address != nullptr && address->is_array() && !address->empty()) {
      address = &address->front();
    }
    if (address == nullptr || !address->is_string()) return std::nullopt;
    const std::string text = address->get<std::string>();
    return text.substr(0, text.find('/'));
  }
  return std::nullopt;
}

// Blocks until SIGTERM or SIGINT (both are blocked in every thread, see run_main).
[[noreturn]] void wait_for_signal(const sigset_t& signals) {
  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "INFO[0000] stub core: signal %d, stopping\n", received);
  if (tun_interface()) (void)zorv_sim::remove_tun_interface(*tun_interface());
  // The relay and controller threads are not joined: the process ends here.
  std::_Exit(0);
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
  const auto path = config_path(args);
  if (!path) {
    std::fprintf(stderr, "FATAL[0000] %s\n", path.error().message.c_str());
    return 1;
  }
  const base::json knobs = knob_section("run");
  if (auto exit = knobs.find("exit"); exit != knobs.end() && exit->is_number_integer()) {
    std::fprintf(stderr, "FATAL[0000] stub core: told to exit at once\n");
    return exit->get<int>();
  }

  const auto read = read_config(*path);
  if (!read) {
    std::fprintf(stderr, "FATAL[0000] %s\n", read.error().message.c_str());
    return 1;
  }
  const base::json& config = *read;
  if (auto problem = first_problem(config)) {
    std::fprintf(stderr, "FATAL[0000] initialize: %s\n", problem->c_str());
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto never = knobs.find("never_ready"); never != knobs.end() && *never == true) {
    wait_for_signal(signals);
  }
  if (auto after = knobs.find("ready_after_ms");
      after != knobs.end() && after->is_number_unsigned()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(after->get<std::uint64_t>()));
  }

  auto* state = new RunState(config);  // lives until the process ends

  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
    for (const auto& inbound : *inbounds) {
      if (string_member(inbound, "type", "") != "mixed") continue;
      std::string host = string_member(inbound, "listen", "127.0.0.1");
      if (!is_loopback_host(host)) host = "127.0.0.1";
      const auto port = inbound.find("listen_port");
      if (port == inbound.end() || !port->is_number_unsigned() ||
          port->get<std::uint64_t>() > 65535) {
        std::fprintf(stderr, "FATAL[0000] inbound/mixed: missing listen_port\n");
        return 1;
      }
      if (auto started = start_mixed_inbound(host, port->get<std::uint16_t>(), *state); !started) {
        std::fprintf(stderr, "FATAL[0000] start service: start inbound/mixed[%s]: %s\n",
                     string_member(inbound, "tag", "").c_str(), started.error().message.c_str());
        return 1;
      }
    }
  }

  const base::json* experimental = object_member(config, "experimental");
  const base::json* clash = experimental ? object_member(*experimental, "clash_api") : nullptr;
  if (clash != nullptr && clash->contains("external_controller")) {
    const auto endpoint = parse_endpoint(string_member(*clash, "external_controller", ""));
    if (!endpoint) {
      std::fprintf(stderr, "FATAL[0000] clash-api: bad external_controller\n");
      return 1;
    }
    const std::string secret = string_member(*clash, "secret", "");
    if (auto started = start_controller(*endpoint, secret, *state); !started) {
      std::fprintf(stderr, "FATAL[0000] start service: clash-api: %s\n",
                   started.error().message.c_str());
      return 1;
    }
  }
  if (auto address = tun_address(config); address && !zorv_sim::sandbox_root().empty()) {
    // The simulated interface maps to the loopback device: whatever is bound to it stays on
    // this machine.
    auto name = zorv_sim::register_tun_interface(*address, "lo", ::getpid());
    if (!name) {
      std::fprintf(stderr, "FATAL[0000] start service: start inbound/tun: %s\n",
                   name.error().message.c_str());
      return 1;
    }
    tun_interface() = *name;
  }
  std::fprintf(stderr, "INFO[0000] sing-box started (stub)\n");
  wait_for_signal(signals);
}

}  // namespace zorv_stub_core
