/*
 * Builds the content security policy, unpacks embedded files by request path, and writes early
 * command answers into the page's HTML. The functions share no mutable state and can be called in
 * any order. Failures of lookup or unpacking come back as results, not exceptions.
 */
#include "app/shell/gtk/assets.h"

#include <fmt/format.h>
#include <zstd.h>

namespace zorv_cli_lib::gtk_shell {

std::string content_security_policy() {
  // The hash sources bring their own single quotes, so the placeholders stand unquoted, script
  // before style.
  return fmt::format(
      "default-src 'none'; script-src {}; style-src {}; img-src zorv://app data:; "
      "font-src zorv://app; connect-src 'none'; object-src 'none'; frame-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      page_script_sources(), page_style_hash());
}

base::Result<Asset> load_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (path != asset.path) continue;
    // The buffer has exactly the recorded size: longer content makes zstd report an error, and
    // shorter content fails the comparison with n.
    std::string body(asset.plain_size, '\0');
    const std::size_t n = ZSTD_decompress(body.data(), body.size(), asset.data, asset.size);
    if (ZSTD_isError(n) || n != asset.plain_size) {
      return base::fail(base::Error::invalid_data(
          fmt::format("embedded {} is damaged: {}", asset.path,
                      ZSTD_isError(n) ? ZSTD_getErrorName(n) : "size differs")));
    }
    return Asset{asset.mime, std::move(body)};
  }
  return base::fail(base::Error::not_found(fmt::format("no such page file: {}", path)));
}

std::string page_with_first_answers(std::string page, const base::ordered_json& answers) {
  // Invalid UTF-8 in an answer becomes a replacement character; the default handler would throw.
  const std::string text =
      answers.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
  // These characters stand only inside the JSON text's strings, where an escape reads the same.
  std::string element = fmt::format(R"(<script type="application/json" id="{}">)", kFirstAnswersId);
  element.reserve(element.size() + text.size() + 32);
  for (const char c : text) {
    switch (c) {
      case '<':
        element += "\\u003c";
        break;
      case '>':
        element += "\\u003e";
        break;
      case '&':
        element += "\\u0026";
        break;
      default:
        element += c;
    }
  }
  element += "</script>";
  // A page without a head gets them at its end, where nothing reads them: it then asks.
  const auto head_end = page.find("</head>");
  page.insert(head_end == std::string::npos ? page.size() : head_end, element);
  return page;
}

}  // namespace zorv_cli_lib::gtk_shell
