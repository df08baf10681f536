#include "app/shell/gtk/assets.h"

#include <fmt/format.h>
#include <zstd.h>

namespace zorv_cli_lib::gtk_shell {

std::string content_security_policy() {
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

}  // namespace zorv_cli_lib::gtk_shell
