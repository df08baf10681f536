/*
 * Checks an update package against a minisign signature made with Ed25519. parse_public_key turns
 * the encoded key file into a key id and a raw key, and verify takes that key with the text of the
 * signature file and the package bytes. verify first checks layout, algorithm and key id, then two
 * signatures: one over the package or its hash, and one over the first signature joined with the
 * trusted comment. Each failure returns its own text, and success is reported only after both
 * signatures match. No state is kept between calls.
 */
#include "app/shell/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/text_util.h"

namespace zorv_cli_lib::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kHashedAlgorithm = "ED";
// Algorithm tag, key id, then the key itself, 42 bytes in all. A signature has the same 10-byte
// head before its 64 bytes, 74 in all, which is where the offsets 2 and 10 below come from.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalBytes = 64;

base::Result<void, std::string> failure(std::string_view text) {
  return base::fail(std::string(text));
}

// Bad Base64 and a wrong length give the same empty result. Callers rely on the exact size when
// they read at fixed offsets without further bounds checks.
std::optional<std::string> decode(std::string_view text, std::size_t size) {
  auto bytes = base::base64_decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return *bytes;
}

bool ed25519_verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts it only through
  // the one-shot call below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return a negative value on error, which would count as
  // true if converted to bool.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &size, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  // The buffer has room for OpenSSL's largest digest and is cut to the length actually written, 64
  // bytes for BLAKE2b-512.
  digest.resize(size);
  return digest;
}

}  // namespace

base::Result<PublicKey, std::string> parse_public_key(std::string_view encoded_file) {
  // The key arrives with the whole key file wrapped in Base64, and the key line inside is Base64
  // again, hence two decodings. The signature file given to verify is plain text.
  auto file = base::base64_decode(encoded_file);
  if (!file) return base::fail(std::string("the update public key is not valid Base64"));
  const auto lines = base::text::lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return base::fail(std::string("the update public key is not a minisign public key"));
  }
  auto raw = decode(lines[1], kKeyBytes);
  // The key carries the "Ed" tag even when signatures made with it use "ED", so only that one is
  // accepted here.
  if (!raw || std::string_view(*raw).substr(0, 2) != kLegacyAlgorithm) {
    return base::fail(std::string("the update public key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

base::Result<void, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                       std::string_view message) {
  const auto lines = base::text::lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return failure("the update signature is not a minisign signature");
  }
  auto signature = decode(lines[1], kSignatureBytes);
  auto global = decode(lines[3], kGlobalBytes);
  if (!signature || !global) return failure("the update signature is malformed");
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != kLegacyAlgorithm && algorithm != kHashedAlgorithm) {
    return failure("the update signature uses an unsupported algorithm");
  }
  // The id only tells which key was meant, so that a wrong key gets a clearer message. Proof comes
  // from the signature checks below.
  if (std::memcmp(key.key_id.data(), signature->data() + 2, key.key_id.size()) != 0) {
    return failure("the update was signed with a different key");
  }
  const std::string_view ed_signature = std::string_view(*signature).substr(10);
  std::string signed_bytes;
  // "ED" signs the 64-byte BLAKE2b-512 digest of the package, "Ed" the package bytes themselves.
  if (algorithm == kHashedAlgorithm) {
    auto digest = blake2b512(message);
    if (!digest) return failure("the update package could not be hashed");
    signed_bytes = std::move(*digest);
  } else {
    signed_bytes = std::string(message);
  }
  if (!ed25519_verify(key, ed_signature, signed_bytes)) {
    return failure("the update package does not match its signature");
  }
  // The prefix, including its final space, is not part of the signed data. For "trusted comment:
  // v1" the signed message is the 64 signature bytes followed by "v1", 66 bytes in all.
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  std::string global_message(ed_signature);
  global_message += trusted;
  if (!ed25519_verify(key, *global, global_message)) {
    return failure("the trusted comment of the update signature does not verify");
  }
  return {};
}

}  // namespace zorv_cli_lib::minisign
