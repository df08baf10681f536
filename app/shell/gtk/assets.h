// The web front end embedded in the program: its page, script and style sheet, each
// compressed with zstd at build time (the table is generated from the built front end).
// Read-only data; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorv_cli_lib::gtk_shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index.js", "/assets/index.css"
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t plain_size;
};

// Defined in the generated source.
const std::vector<EmbeddedAsset>& embedded_assets();

struct Asset {
  std::string mime;
  std::string body;
};

// The decompressed file for a request path of the page ("/" is the page itself). Anything
// outside the three files is not found.
base::Result<Asset> load_asset(std::string_view path);

}  // namespace zorv_cli_lib::gtk_shell
