/*
 * Turns questions about a running core into single HTTP requests and reduces the answers to plain
 * values. Requests are built by controller_request and then take one of two routes: send reads a
 * body for the JSON parser, while stream with HeadOnly ends at the status. Reading and switching
 * one group report failures as text; the listing calls fold them into an empty optional. Nothing
 * is remembered between calls, so a caller that wants to know the outcome of a switch has to read
 * the group back.
 */
#include "app/connection/clash_api.h"

#include <fmt/format.h>

#include "base/json.h"

namespace zorv_cli_lib::connection {
namespace {

// The controller's answers are small; a larger one is treated as unreadable.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool is_success(int status) { return status >= 200 && status <= 299; }

// Ends the exchange once the head is in: these callers never read the body.
class HeadOnly final : public fetch::ResponseHandler {
 public:
  // Stopping here still leaves a usable exchange: clash_version and clash_put_selector read
  // head.status from it afterwards.
  fetch::Flow on_head(const fetch::ResponseHead&) override { return fetch::Flow::kStop; }
  fetch::Flow on_body(std::string_view) override { return fetch::Flow::kStop; }
};

// Folds ASCII letters by hand, so the result does not depend on the locale and other bytes compare
// exactly. 'S' (83) plus 32 gives 's' (115), which makes "Selector" match "selector".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// GET with the body read and parsed; nothing on any failure.
std::optional<base::json> get_json_quietly(const fetch::Client& client, const std::string& address,
                                           const std::string& secret, const std::string& path,
                                           std::chrono::milliseconds timeout) {
  auto response = client.send(
      controller_request(fetch::Method::kGet, address, path, secret, timeout), kMaxBody);
  // body_error is tested apart from the status, because the head may have arrived with 200 while
  // reading the body failed.
  if (!response || !is_success(response->status()) || response->body_error) return std::nullopt;
  auto value = base::parse_json(response->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

fetch::Request controller_request(fetch::Method method, const std::string& address,
                                  const std::string& path, const std::string& secret,
                                  std::chrono::milliseconds timeout) {
  fetch::Request request;
  request.method = method;
  // The parts are joined as they stand, so address must come without a scheme and path must begin
  // with a slash.
  request.url = "http://" + address + path;
  request.auth = fetch::BearerAuth{secret};
  request.timeout = timeout;
  return request;
}

std::string proxies_path(const std::string& tag) {
  std::string segment = fetch::escape_component(tag);
  // Left as they are, these would be taken as dot segments and folded away.
  if (segment == ".") segment = "%2E";
  // The whole segment is compared, so a tag such as "a.b" or "..." keeps its dots.
  if (segment == "..") segment = "%2E%2E";
  return "/proxies/" + segment;
}

bool clash_version(const fetch::Client& client, const std::string& address,
                   const std::string& secret, const std::stop_token& stop) {
  HeadOnly handler;
  auto exchange = client.stream(
      controller_request(fetch::Method::kGet, address, "/version", secret, kVersionTimeout),
      handler, stop);
  return exchange && is_success(exchange->head.status);
}

// Keeps two kinds of nothing apart: a failure means the group could not be read, a success with an
// empty optional means it was read but names no member. Callers therefore test twice, as
// adopt_existing does.
base::Result<std::optional<std::string>, std::string> clash_get_selector(
    const fetch::Client& client, const std::string& address, const std::string& secret,
    const std::string& group) {
  auto response = client.send(
      controller_request(fetch::Method::kGet, address, proxies_path(group), secret, kGroupTimeout),
      kMaxBody);
  if (!response) return base::fail(fmt::format(kUnreachable, response.error().message));
  // Judged before the body, so an error answer is reported by its HTTP status and not as bad JSON.
  if (!is_success(response->status())) {
    return base::fail(fmt::format(kBadStatus, fetch::status_text(response->status())));
  }
  if (response->body_error) {
    return base::fail(fmt::format(kUnreadable, response->body_error->message));
  }
  auto value = base::parse_json(response->body);
  if (!value) return base::fail(fmt::format(kNotJson, value.error().message));
  if (value->is_object()) {
    if (auto now = value->find("now"); now != value->end() && now->is_string()) {
      return std::optional<std::string>(now->get<std::string>());
    }
  }
  return std::optional<std::string>();
}

base::Result<void, std::string> clash_put_selector(const fetch::Client& client,
                                                   const std::string& address,
                                                   const std::string& secret,
                                                   const std::string& group,
                                                   const std::string& member) {
  // The JSON writer escapes quotes inside the tag. A member that cannot be serialised ends the
  // call before a request is sent.
  auto body = base::dump_compact(base::json{{"name", member}});
  if (!body) return base::fail(body.error().message);
  fetch::Request request =
      controller_request(fetch::Method::kPut, address, proxies_path(group), secret, kGroupTimeout);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(*body);
  HeadOnly handler;
  auto exchange = client.stream(request, handler);
  if (!exchange) return base::fail(fmt::format(kUnreachable, exchange.error().message));
  if (!is_success(exchange->head.status)) {
    return base::fail(fmt::format(kBadStatus, fetch::status_text(exchange->head.status)));
  }
  return {};
}

std::optional<std::vector<std::string>> clash_selector_all(const fetch::Client& client,
                                                           const std::string& address,
                                                           const std::string& secret,
                                                           const std::string& group) {
  auto value = get_json_quietly(client, address, secret, proxies_path(group), kGroupTimeout);
  if (!value || !value->is_object()) return std::nullopt;
  auto all = value->find("all");
  if (all == value->end() || !all->is_array()) return std::nullopt;
  std::vector<std::string> members;
  for (const auto& item : *all) {
    // Items that are not strings are skipped: ["a",3,"b"] gives a and b, while [1,2] leaves the
    // list empty and so returns nothing.
    if (item.is_string()) members.push_back(item.get<std::string>());
  }
  if (members.empty()) return std::nullopt;
  return members;
}

std::optional<std::pair<std::string, std::optional<std::string>>> running_selector(
    const fetch::Client& client, const std::string& address, const std::string& secret) {
  auto value = get_json_quietly(client, address, secret, "/proxies", kListingTimeout);
  if (!value || !value->is_object()) return std::nullopt;
  auto proxies = value->find("proxies");
  if (proxies == value->end() || !proxies->is_object()) return std::nullopt;
  // `base::json` keeps object members in key order, so the walk is in ascending key order.
  for (const char* wanted : {"selector", "urltest"}) {
    // The object is walked once per wanted type, so a late selector still beats an early urltest:
    // with a = URLTest and m = Selector, the first pass skips a and returns m.
    for (const auto& [key, entry] : proxies->items()) {
      if (!entry.is_object()) continue;
      auto type = entry.find("type");
      if (type == entry.end() || !type->is_string() ||
          !ascii_iequals(type->get_ref<const std::string&>(), wanted)) {
        continue;
      }
      // A matching group ends the search even without a string "now"; it is returned with an empty
      // member and later groups are not tried.
      std::optional<std::string> now;
      if (auto it = entry.find("now"); it != entry.end() && it->is_string()) {
        now = it->get<std::string>();
      }
      return std::make_pair(key, now);
    }
  }
  return std::nullopt;
}

}  // namespace zorv_cli_lib::connection
