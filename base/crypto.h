// Randomness, digests and encodings used across the programs. OpenSSL underneath; every
// function is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Cryptographically secure bytes (RAND_bytes). Aborts if the generator fails: nothing
// secret may be made from weaker randomness.
std::vector<std::uint8_t> random_bytes(std::size_t count);
void random_fill(std::span<std::uint8_t> out);

// 32 lower-case hexadecimal digits from 16 secure random bytes: a secret for a local
// controller or a one-time token.
std::string random_secret();

// Lower-case hexadecimal, two digits per byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Parses hexadecimal (either case) of even length.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Random UUID version 4 in lower-case canonical form (8-4-4-4-12).
std::string uuid_v4();

// Standard Base64 with padding.
std::string base64_encode(std::string_view data);
Result<std::string> base64_decode(std::string_view text);

}  // namespace base
