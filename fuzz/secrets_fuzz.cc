// The secret file's decoder on arbitrary bytes as "secrets.enc": reading any entry either
// gives a value or "凭据文件损坏" (or the file system's own error), and a change never
// overwrites a file that does not read. Also the Base64 decoder alone: what it accepts has
// standard padding and re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/profiles/secrets.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/testing/temp_dir.h"

namespace secrets = zorv_cli_lib::secrets;

namespace {

const std::filesystem::path& file() {
  // The folder goes with the run when it ends.
  static const base::TempDir folder("zorv-fuzz-secrets-");
  static const std::filesystem::path path = folder.path() / "secrets.enc";
  return path;
}

// One store for the whole run: the key derivation is deliberately slow.
secrets::FileStore& store() {
  static auto made = secrets::FileStore::with_key_material(file(), "fuzz-uuid");
  if (!made) std::abort();
  return **made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base::base64_decode(bytes)) {
    const auto pad = bytes.find('=');
    if (bytes.size() % 4 != 0 ||
        (pad != std::string_view::npos &&
         (bytes.size() - pad > 2 || bytes.find_first_not_of('=', pad) != bytes.npos))) {
      std::abort();
    }
    if (base::base64_decode(base::base64_encode(*decoded)).value() != *decoded) std::abort();
  }
  (void)secrets::platform_uuid(bytes);

  if (!base::write_file(file(), bytes)) return 0;
  for (const char* key : {"a", "p1", "__verify", "version"}) (void)store().get(key);
  auto set = store().set("p1", "https://zorv:x@h/v1/mobile/profile");
  if (!set && base::read_file(file()).value_or("") != bytes) std::abort();
  return 0;
}
