/*
 * Builds proxy settings as JSON for tests: off is proxy with an empty server and port 0, and
 * users_services combines both into an array of three services.
 */
#include "sim/testing/network_services.h"

namespace zorv_sim::testing {

base::json proxy(bool enabled, const std::string& server, int port) {
  return base::json{
      {"enabled", enabled}, {"server", server}, {"port", port}, {"authenticated", false}};
}
base::json off() { return proxy(false, "", 0); }

base::json users_services() {
  // The explicit array call keeps the outer list an array; each inner list becomes an object
  // because its elements are pairs starting with a string.
  return base::json::array(
      {{{"name", "Wi-Fi"},
        {"enabled", true},
        {"web", proxy(true, "corp", 3128)},
        {"secure", off()},
        {"socks", off()},
        {"auto_proxy", {{"enabled", true}, {"url", "http://wpad.corp/proxy.pac"}}}},
       {{"name", "Ethernet"},
        {"enabled", true},
        {"web", off()},
        {"secure", proxy(false, "s", 443)},
        {"socks", off()},
        {"auto_proxy", {{"enabled", false}, {"url", nullptr}}}},
       {{"name", "Bluetooth PAN"},
        {"enabled", false},
        {"web", off()},
        {"secure", off()},
        {"socks", off()},
        {"auto_proxy", {{"enabled", false}, {"url", nullptr}}}}});
}

}  // namespace zorv_sim::testing
