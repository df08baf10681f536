// Verification of minisign signatures (Ed25519), the scheme that signs the application's update
// packages. Both the legacy form (the signature covers the file itself) and the pre-hashed form
// (it covers the file's BLAKE2b-512 digest) are accepted; the trusted comment is always checked
// by its global signature. Stateless and thread-safe; failures are English texts that the
// self-updater passes on as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorv_cli_lib::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured form of a public key: the Base64 encoding of the whole public key file
// ("untrusted comment: ..." and the key line).
base::Result<PublicKey, std::string> parse_public_key(std::string_view encoded_file);

// Checks `signature_file` (the text of a ".minisig" file) over `message` against `key`.
base::Result<void, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                       std::string_view message);

}  // namespace zorv_cli_lib::minisign
