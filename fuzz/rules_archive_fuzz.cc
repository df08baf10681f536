// The helper's rules archive reader on arbitrary bytes: unpacking and the manifest check that
// follows it. The first byte picks the form: 0, the rest is the zstd stream as read from disk;
// any other value, the rest is the tar that this harness compresses first, so that mutations
// reach the tar reader. Whatever the input, nothing is written outside the target folder, no
// link is left inside it, and nothing crashes.
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "helper/rules.h"

namespace fs = std::filesystem;
namespace rules = zorv_tun::helper::macos;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// <tmp>/fuzz-rules-<pid>, which holds only the target folder.
const fs::path& work() {
  static const fs::path path =
      fs::temp_directory_path() / ("fuzz-rules-" + std::to_string(::getpid()));
  return path;
}

std::string compressed(std::string_view tar) {
  std::string out(ZSTD_compressBound(tar.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 1);
  check(!ZSTD_isError(size));
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(work(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = data[0] == 0 ? std::string(rest) : compressed(rest);
  const fs::path target = work() / "target";
  std::error_code ec;
  fs::remove_all(work(), ec);
  fs::create_directories(target, ec);
  check(!ec);

  auto unpacked = rules::unpack_archive(archive, target);
  if (unpacked) (void)rules::verify_staged_rules(target);

  for (const auto& entry : fs::directory_iterator(work())) check(entry.path() == target);
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    const auto type = entry.symlink_status().type();
    check(type == fs::file_type::regular || type == fs::file_type::directory);
    check(type != fs::file_type::regular || fs::hard_link_count(entry.path()) == 1);
  }
  return 0;
}
