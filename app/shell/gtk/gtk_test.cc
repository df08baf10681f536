#include <cairo.h>
#include <gtest/gtest.h>

#include <string>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/tray_icons.h"

namespace zorv_cli_lib::gtk_shell {
namespace {

TEST(Assets, ServesThePageScriptAndStyleSheetOnly) {
  struct Case {
    std::string path;
    std::string mime;
    std::string needle;
  };
  for (const Case& c : {Case{"/", "text/html", "<div id=\"root\">"},
                        Case{"/index.html", "text/html", "<title>zorv-cli</title>"},
                        Case{"/assets/index.js", "text/javascript", "#root not found"},
                        Case{"/assets/index.css", "text/css", "#fafaf8"}}) {
    auto asset = load_asset(c.path);
    ASSERT_TRUE(asset) << c.path << ": " << asset.error().message;
    EXPECT_EQ(asset->mime, c.mime) << c.path;
    EXPECT_NE(asset->body.find(c.needle), std::string::npos) << c.path;
  }
  for (const char* path : {"/../index.html", "/assets/", "/etc/passwd", "/index.htm"}) {
    auto asset = load_asset(path);
    ASSERT_FALSE(asset) << path;
    EXPECT_EQ(asset.error().kind, base::ErrorKind::kNotFound) << path;
  }
}

struct Png {
  cairo_surface_t* surface;
  explicit Png(const std::string& bytes) {
    struct Reader {
      const std::string* data;
      std::size_t at = 0;
    } reader{&bytes};
    surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* out, unsigned int length) {
          auto* r = static_cast<Reader*>(closure);
          if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
          std::copy_n(r->data->data() + r->at, length, out);
          r->at += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &reader);
  }
  ~Png() { cairo_surface_destroy(surface); }
  std::uint8_t alpha(int x, int y) const {
    const auto* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return static_cast<std::uint8_t>(reinterpret_cast<const std::uint32_t*>(row)[x] >> 24);
  }
};

TEST(TrayIcons, AreRoundedSquaresWithTheirSymbolCutOut) {
  std::string images[3];
  for (int kind = 0; kind < 3; ++kind) {
    auto png = tray_icon_png(static_cast<shell::TrayIconKind>(kind));
    ASSERT_TRUE(png);
    images[kind] = *png;
    ASSERT_EQ(png->substr(1, 3), "PNG");
    Png image(*png);
    ASSERT_EQ(cairo_surface_status(image.surface), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image.surface), kTrayIconSize);
    EXPECT_EQ(cairo_image_surface_get_height(image.surface), kTrayIconSize);
    EXPECT_EQ(cairo_image_surface_get_format(image.surface), CAIRO_FORMAT_ARGB32) << kind;
    EXPECT_EQ(image.alpha(0, 0), 0) << "rounded corner of " << kind;
    EXPECT_EQ(image.alpha(5, 16), 255) << "filled square of " << kind;
    int cut = 0;
    for (int y = 6; y < 26; ++y) {
      for (int x = 6; x < 26; ++x) cut += image.alpha(x, y) == 0;
    }
    EXPECT_GT(cut, 20) << "symbol cut out of " << kind;
  }
  EXPECT_NE(images[0], images[1]);
  EXPECT_NE(images[1], images[2]);
}

}  // namespace
}  // namespace zorv_cli_lib::gtk_shell
