/*
 * Builds the starting network picture of a fake Mac as one JSON value, and edits the stored copy
 * when a tunnel comes or goes. The starting value is only returned, for the caller to store. Both
 * edits run as callbacks of update_state, which holds the state lock from the read to the write,
 * so two processes can't work from the same old copy. Interfaces and routes are tied by name
 * alone: a route's "netif" repeats an interface's "name", and removal relies on that match.
 */
#include "sim/net_state.h"

#include "sim/sim.h"

namespace zorv_sim {

namespace {

base::json interface(const char* name, const char* header, std::vector<std::string> lines) {
  return base::json{{"name", name}, {"header", header}, {"lines", std::move(lines)}};
}

base::json route(const char* destination, const char* gateway, const char* flags, const char* netif,
                 const char* expire = "") {
  return base::json{{"destination", destination},
                    {"gateway", gateway},
                    {"flags", flags},
                    {"netif", netif},
                    {"expire", expire}};
}

}  // namespace

base::json initial_net_state() {
  base::json interfaces = base::json::array();
  base::json lo0 =
      interface("lo0", "flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384",
                {"options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>",
                 "inet 127.0.0.1 netmask 0xff000000", "inet6 ::1 prefixlen 128 ",
                 "inet6 fe80::1%lo0 prefixlen 64 scopeid 0x1 ", "nd6 options=201<PERFORMNUD,DAD>"});
  // Only this starting entry names a host device, so a socket bound to lo0 maps to the host's own
  // loopback.
  lo0["device"] = "lo";
  interfaces.push_back(lo0);
  interfaces.push_back(interface("gif0", "flags=8010<POINTOPOINT,MULTICAST> mtu 1280", {}));
  interfaces.push_back(interface("stf0", "flags=0<> mtu 1280", {}));
  interfaces.push_back(interface(
      "en0", "flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500",
      {"options=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>", "ether a4:83:e7:12:34:56",
       "inet6 fe80::1c2b:3a4d:5e6f:7081%en0 prefixlen 64 secured scopeid 0xe ",
       "inet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255",
       "nd6 options=201<PERFORMNUD,DAD>", "media: autoselect", "status: active"}));
  interfaces.push_back(
      interface("en1", "flags=8963<UP,BROADCAST,SMART,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1500",
                {"options=460<TSO4,TSO6,CHANNEL_IO>", "ether 36:1f:a2:01:02:03",
                 "media: autoselect <full-duplex>", "status: inactive"}));
  interfaces.push_back(interface(
      "awdl0", "flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1500",
      {"options=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>", "ether 5e:0a:11:22:33:44",
       "inet6 fe80::5c0a:11ff:fe22:3344%awdl0 prefixlen 64 scopeid 0x10 ",
       "nd6 options=201<PERFORMNUD,DAD>", "media: autoselect", "status: active"}));
  const char* system_utun_headers[] = {"flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380",
                                       "flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 2000",
                                       "flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1000",
                                       "flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380"};
  // The bound must match the number of headers above. These four entries hold the names utun0 to
  // utun3, so the first tunnel registered on a fresh state becomes utun4.
  for (int i = 0; i < 4; ++i) {
    const std::string name = "utun" + std::to_string(i);
    base::json utun = interface(name.c_str(), system_utun_headers[i],
                                {"inet6 fe80::ce81:b1c:bd2c:69e" + std::to_string(i) + "%" + name +
                                     " prefixlen 64 scopeid 0x" + std::to_string(0x12 + i) + " ",
                                 "nd6 options=201<PERFORMNUD,DAD>"});
    interfaces.push_back(utun);
  }

  base::json routes = base::json::array();
  routes.push_back(route("default", "192.168.1.1", "UGScg", "en0"));
  routes.push_back(route("127", "127.0.0.1", "UCS", "lo0"));
  routes.push_back(route("127.0.0.1", "127.0.0.1", "UH", "lo0"));
  routes.push_back(route("169.254", "link#6", "UCS", "en0", "!"));
  routes.push_back(route("192.168.1", "link#6", "UCS", "en0", "!"));
  routes.push_back(route("192.168.1.1/32", "link#6", "UCS", "en0", "!"));
  routes.push_back(route("192.168.1.23/32", "link#6", "UCS", "en0", "!"));
  routes.push_back(route("224.0.0/4", "link#6", "UmCS", "en0", "!"));
  routes.push_back(route("255.255.255.255/32", "link#6", "UCS", "en0", "!"));
  return base::json{{"interfaces", interfaces}, {"routes", routes}};
}

// The callback sets `name` by reference, and it is returned only after the new state has been
// stored.
base::Result<std::string> register_tun_interface(const std::string& address,
                                                 const std::string& device, pid_t owner) {
  std::string name;
  TRY_VOID(update_state(kNetState, [&](base::json& state) {
    // A missing state file reads as null, and indexing a non-object other than null by key would
    // throw, so unusable shapes are replaced by empty ones first.
    if (!state.is_object()) state = base::json::object();
    if (!state["interfaces"].is_array()) state["interfaces"] = base::json::array();
    if (!state["routes"].is_array()) state["routes"] = base::json::array();
    // Takes the lowest free number, so gaps are reused: with utun0 to utun3 and utun5 present, the
    // result is utun4.
    for (int n = 0;; ++n) {
      name = "utun" + std::to_string(n);
      bool taken = false;
      for (const auto& entry : state["interfaces"]) taken |= entry.value("name", "") == name;
      if (!taken) break;
    }
    base::json entry{{"name", name},
                     {"header", "flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 9000"},
                     {"lines", {"inet " + address + " --> " + address + " netmask 0xfffffffc"}},
                     {"device", device},
                     {"owner_pid", owner}};
    state["interfaces"].push_back(entry);
    // The host route of the tunnel address and the split default routes a core with
    // automatic routing installs.
    state["routes"].push_back(route(address.c_str(), address.c_str(), "UH", name.c_str()));
    for (const char* split : {"1", "2/7", "4/6", "8/5", "16/4", "32/3", "64/2", "128.0/1"}) {
      state["routes"].push_back(route(split, address.c_str(), "UGSc", name.c_str()));
    }
  }));
  return name;
}

// An unknown name removes nothing and is no error. The name isn't checked to be a tunnel's, so
// pass one that register_tun_interface returned.
base::Result<void> remove_tun_interface(const std::string& name) {
  return update_state(kNetState, [&](base::json& state) {
    if (!state.is_object()) return;
    for (const char* list : {"interfaces", "routes"}) {
      // Looking up an absent list adds it as null, which is skipped here and turned into an array
      // by the next registration.
      if (!state[list].is_array()) continue;
      // The string_view makes this compare text; two plain char pointers would compare addresses.
      const char* key = std::string_view(list) == "interfaces" ? "name" : "netif";
      // Survivors are copied to a new array in their old order, which avoids erasing from the list
      // while looping over it.
      base::json kept = base::json::array();
      for (const auto& entry : state[list]) {
        if (entry.value(key, "") != name) kept.push_back(entry);
      }
      state[list] = kept;
    }
  });
}

}  // namespace zorv_sim
