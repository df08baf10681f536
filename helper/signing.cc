/*
 * Turns the results of platform::codesign into the texts and values the helper uses. For a bundle,
 * the check covers its file list first and then its main executable against the requirement; for a
 * file, just the latter.
 */
#include "helper/signing.h"

#include <fmt/format.h>

#include "platform/codesign.h"

namespace zorv_tun::helper::macos {

namespace fs = std::filesystem;
namespace codesign = platform::codesign;

TextResult<void> static_requirement_check(const fs::path& path, bool is_dir,
                                          const std::string& requirement, std::uint32_t flags) {
  // The stand-in always checks every architecture, nested code and strictly.
  (void)flags;
  // Code that reads the text as a C string would stop at the NUL and see a shorter requirement.
  if (requirement.find('\0') != std::string::npos)
    return base::fail(std::string("requirement 含空字节"));
  auto parsed = codesign::parse_requirement(requirement);
  if (!parsed) return base::fail(fmt::format("签名要求字符串无效（OSStatus {}）", parsed.error()));
  fs::path code = path;
  if (is_dir) {
    if (auto bundle = codesign::check_bundle(path); !bundle) {
      return base::fail(fmt::format("签名不满足我们的要求（OSStatus {}）", bundle.error()));
    }
    // For a folder "Zorv.app" the stem is "Zorv", giving "Zorv.app/Contents/MacOS/Zorv".
    code = path / "Contents" / "MacOS" / path.stem();
  }
  // Read first so that a missing signature and an unmet requirement give different messages.
  auto info = codesign::static_code_info(code);
  if (!info) return base::fail(fmt::format("读不到代码签名（OSStatus {}）", info.error()));
  if (auto checked = codesign::check_static_code(code, *parsed); !checked) {
    return base::fail(fmt::format("签名不满足我们的要求（OSStatus {}）", checked.error()));
  }
  return {};
}

std::string self_cdhash() {
  auto info = codesign::self_info();
  if (!info) return {};
  return info->unique;
}

}  // namespace zorv_tun::helper::macos
