/*
 * Creates an HTTP client whose options carry the given extra CA PEM.
 */
#include "base/net/testing/trusting_client.h"

#include <utility>

namespace zorv_cli_lib::fetch {

base::Result<Client> client_trusting(std::string extra_ca_pem) {
  return Client::create(Client::Options{std::move(extra_ca_pem)});
}

}  // namespace zorv_cli_lib::fetch
