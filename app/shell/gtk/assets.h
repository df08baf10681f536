// The web front end embedded in the program: one page with its script and style sheet inline,
// compressed with zstd at build time (the table is generated from the built front end), and
// the content security policy that lets exactly that script and style sheet run.
// Read-only data; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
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
// The hash sources ("'sha256-<base64>'") of the page's inline script and of its style sheet.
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

// The commands whose answers the page document carries when it is served: the page's first
// load asks for exactly these, without arguments, and takes the carried answers in place of
// asking. The page is then built as soon as its script has run, with no round trip through
// the command bridge while the web process draws its first frames.
inline constexpr std::array<std::string_view, 3> kFirstCommands{"profiles_list", "profiles_active",
                                                                "connection_status"};
// The id of the data element ("application/json", never run) that carries them.
inline constexpr std::string_view kFirstAnswersId = "zorv-first";

// `page` with `answers` (command -> {"ok": ...} or {"err": ...}, as the bridge answers) in a
// data element at the end of its head, before any of its scripts. The answers hold names that
// users and subscriptions chose: no "<", ">" or "&" is left in the element's text, so nothing
// inside it can end the element or add markup to the page.
std::string page_with_first_answers(std::string page, const base::ordered_json& answers);

}  // namespace zorv_cli_lib::gtk_shell
