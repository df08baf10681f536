// The web front end embedded in the program: one page with its script and style sheet inline,
// compressed with zstd at build time (the table is generated from the built front end), and
// the content security policy that lets exactly that script and style sheet run.
// Read-only data; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorv_cli_lib::gtk_shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html"
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t plain_size;
};

// Defined in the generated source.
const std::vector<EmbeddedAsset>& embedded_assets();
// The hash sources ("'sha256-<base64>'") of the page's inline scripts (its script and the
// head's, space-separated) and of its style sheet.
std::string_view page_script_sources();
std::string_view page_style_hash();

// Only the embedded page, its own inline script and style sheet (by their hashes: nothing else
// inline runs), its images and fonts; no network, no frames, no plug-ins.
std::string content_security_policy();

struct Asset {
  std::string mime;
  std::string body;
};

// The decompressed file for a request path of the page ("/" is the page itself). Anything
// else is not found.
base::Result<Asset> load_asset(std::string_view path);

}  // namespace zorv_cli_lib::gtk_shell
