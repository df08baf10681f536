// The signature block of an executable on arbitrary bytes, as the helper reads it from the
// program behind a connecting process before that process is admitted: the file is refused
// or found unsigned, never accepted (no input can carry a signature of the anchor key, which
// this machine does not even have), and reading it never crashes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "platform/codesign.h"

namespace codesign = platform::codesign;

namespace {

std::filesystem::path program() {
  static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                            ("fuzz-code-signature-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(program(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!base::write_file(program(), bytes, 0700)) std::abort();
  auto info = codesign::static_code_info(program());
  if (info) std::abort();
  return 0;
}
