// What the update server sends, on arbitrary bytes: the manifest, a minisign public key text
// and the ".minisig" text of a package, and the version texts the manifest carries. The first
// byte picks the reader. Each refuses the text or reads it consistently, and never crashes.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/minisign.h"
#include "app/shell/self_updater.h"

namespace minisign = zorv_cli_lib::minisign;
namespace updater = zorv_cli_lib::updater;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Base64 of a public key file made for this harness; the signature seed is its signature of
// kMessage.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUJGRTJFNjdGOTgyQzJEQwpSV1Rjd29MNVp5Ny"
    "tXMGN6UDc4RXd6OEE1MzZ3Rkd3TUs0T2tJSWJ2eVBScjVqdFZhSktHa296Qgo=";
constexpr std::string_view kMessage = "package";

void read_manifest(std::string_view text) {
  auto update = updater::parse_manifest(text, updater::kTargetPlatform);
  if (!update) return;
  check(update->url.starts_with("https://"));
  check(updater::compare_versions(update->version, update->version) == std::strong_ordering::equal);
}

void read_signature(std::string_view text) {
  static const minisign::PublicKey key = [] {
    auto parsed = minisign::parse_public_key(kPublicKey);
    check(parsed.has_value());
    return *parsed;
  }();
  (void)minisign::verify(key, text, kMessage);
}

// Two versions on either side of the first line break order the same both ways.
void compare(std::string_view text) {
  const std::size_t at = text.find('\n');
  if (at == std::string_view::npos) return;
  const std::string_view a = text.substr(0, at);
  const std::string_view b = text.substr(at + 1);
  const auto ab = updater::compare_versions(a, b);
  const auto ba = updater::compare_versions(b, a);
  check(ab.has_value() == ba.has_value());
  if (ab) check(*ab == (0 <=> *ba));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      read_manifest(text);
      break;
    case 1:
      (void)minisign::parse_public_key(text);
      break;
    case 2:
      read_signature(text);
      break;
    default:
      compare(text);
      break;
  }
  return 0;
}
