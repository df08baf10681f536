// `ClashApi`: where a running proxy core's controller listens and its bearer secret, in
// either connection mode. A plain value.
#pragma once

#include <string>

namespace zorv_cli_lib::connection {

struct ClashApi {
  std::string address;  // "127.0.0.1:" and the controller port
  std::string secret;

  friend bool operator==(const ClashApi&, const ClashApi&) = default;
};

}  // namespace zorv_cli_lib::connection
