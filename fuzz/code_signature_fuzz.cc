// The signature block of an executable on arbitrary bytes, as the helper reads it from the
// program behind a connecting process before that process is admitted: the file is refused
// or found unsigned, never accepted (no input can carry a signature of the anchor key, made
// afresh for each run), and reading it never crashes.
//
// The run has a sandbox root of its own with that anchor in place, so that a block that parses
// reaches the signature check. Each input is a new in-memory file: the check's cache, keyed by
// the file, never answers for an earlier input.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/sandbox.h"
#include "platform/codesign.h"

namespace fs = std::filesystem;
namespace codesign = platform::codesign;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

fs::path& root() {
  static fs::path path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string templ = (fs::temp_directory_path() / "fuzz-code-signature-XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr);
  root() = templ;
  check(::setenv(std::string(base::sandbox::kRootVariable).c_str(), templ.c_str(), 1) == 0);
  auto keys = codesign::generate_key_pair();
  check(keys.has_value());
  std::error_code ec;
  fs::create_directories(codesign::anchor_path().parent_path(), ec);
  check(!ec && base::write_file(codesign::anchor_path(), keys->public_pem, 0644).has_value());
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::UniqueFd file(::memfd_create("fuzz-code-signature", MFD_CLOEXEC));
  check(file.valid());
  check(base::write_all(file.get(), std::string_view(reinterpret_cast<const char*>(data), size),
                        "program")
            .has_value());
  auto info = codesign::static_code_info("/proc/self/fd/" + std::to_string(file.get()));
  check(!info);
  return 0;
}
