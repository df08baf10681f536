// The helper's use of code signing: the static check of a file or a bundle against a
// requirement text, and its own code hash. Over the code-signing stand-in; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "helper/files.h"

namespace zorv_tun::helper::macos {

// A file must carry a valid signature satisfying the requirement. A folder is a bundle: its
// signed file list must match its contents, and its main executable ("Contents/MacOS/" and
// the folder's name without ".app"), which carries the bundle's identifier, must satisfy the
// requirement.
TextResult<void> static_requirement_check(const std::filesystem::path& path, bool is_dir,
                                          const std::string& requirement, std::uint32_t flags);

// The lower-case hexadecimal code hash of this process's executable, or the empty text.
std::string self_cdhash();

}  // namespace zorv_tun::helper::macos
