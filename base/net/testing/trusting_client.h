// An HTTP client for tests that also trusts the CA their loopback HTTPS servers are signed
// with (made at test time, see sim/testing/https_server.h).
#pragma once

#include <string>

#include "base/net/http_client.h"
#include "base/result.h"

namespace zorv_cli_lib::fetch {

base::Result<Client> client_trusting(std::string extra_ca_pem);

}  // namespace zorv_cli_lib::fetch
