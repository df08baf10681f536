/*
 * Finds the index of a network interface by name and ties an IPv4 socket to an interface by index.
 * A simulated name is first translated to its host device through the simulator's JSON state; a
 * name without such an entry is looked up as it is.
 */
#include "platform/bound_interface.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/sandbox.h"

namespace platform::net {

namespace {

// The host device the ifconfig simulator maps a simulated interface to.
std::optional<std::string> simulated_device(std::string_view name) {
  auto root = base::sandbox::root();
  if (!root) return std::nullopt;
  auto text = base::read_file(*root / "var/db/zorv-standin/net.json");
  if (!text) return std::nullopt;
  auto state = base::parse_json(*text);
  if (!state || !state->is_object()) return std::nullopt;
  auto interfaces = state->find("interfaces");
  if (interfaces == state->end() || !interfaces->is_array()) return std::nullopt;
  for (const auto& entry : *interfaces) {
    if (base::member_as<std::string>(entry, "name") != name) continue;
    auto device = entry.find("device");
    if (device != entry.end() && device->is_string()) return device->get<std::string>();
    // Names are taken as unique: a match without a usable device ends the search, and
    // interface_index then tries the simulated name itself.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> interface_index(std::string_view name) {
  const std::string device = simulated_device(name).value_or(std::string(name));
  const unsigned index = ::if_nametoindex(device.c_str());
  // if_nametoindex reports failure as 0, which is not the index of an interface.
  if (index == 0) return std::nullopt;
  return index;
}

base::Result<void> bind_to_interface(int fd, unsigned index) {
  // IP_UNICAST_IF takes the index in network byte order for IPv4 sockets.
  const std::uint32_t value = htonl(index);
  if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value) != 0) {
    return base::fail(base::Error::from_errno(errno, "bind socket to interface"));
  }
  return {};
}

}  // namespace platform::net
