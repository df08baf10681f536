/*
 * Holds the embedded page and the tray images to their promises by looking at the bytes handed
 * back. The page tests read the document as plain text: they cut out its inline script and style,
 * hash them again, compare the results with the published policy, and then check the data element
 * added for the first answers. The icon test decodes each PNG with cairo through a small owning
 * wrapper and probes the alpha of single pixels. Hard assertions guard the steps whose results
 * later lines use, such as a decoded surface before its pixels are read.
 */
#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/tray_icons.h"
#include "base/crypto.h"

namespace zorv_cli_lib::gtk_shell {
namespace {

using Json = base::ordered_json;

// The page is one document: the scripts and the style sheet are inline, and the policy lets
// exactly those run (by their hashes), never inline text in general.
TEST(Assets, ServeOneDocumentWhoseInlineScriptAndStyleThePolicyAllowsByHash) {
  for (const char* path : {"/", "/index.html"}) {
    auto asset = load_asset(path);
    ASSERT_TRUE(asset) << path << ": " << asset.error().message;
    EXPECT_EQ(asset->mime, "text/html") << path;
    for (const char* needle :
         {"<div id=\"root\">", "<title>zorv-cli</title>", "#root not found", "#fafaf8"}) {
      EXPECT_NE(asset->body.find(needle), std::string::npos) << path << ": " << needle;
    }
  }
  // Nothing but the two page paths may be served: a script or style path, a path with "..", a
  // folder, a system path and a near miss of the page's name must each fail, and with kNotFound
  // rather than another error.
  for (const char* path : {"/assets/index.js", "/assets/index.css", "/../index.html", "/assets/",
                           "/etc/passwd", "/index.htm"}) {
    auto asset = load_asset(path);
    ASSERT_FALSE(asset) << path;
    EXPECT_EQ(asset.error().kind, base::ErrorKind::kNotFound) << path;
  }

  const std::string page = load_asset("/").value().body;
  // The text of the one element that opens with `open` and closes with `close`.
  const auto inline_text = [&page](const std::string& open, const std::string& close) {
    const auto start = page.find(open);
    const auto end = page.find(close, start);
    EXPECT_NE(start, std::string::npos) << open;
    EXPECT_EQ(page.find(open, start + 1), std::string::npos) << "more than one " << open;
    // The text must be exact to the byte, since a hash covers blanks and line breaks too. With
    // "<script>" found at 100 and its end tag at 150, the text starts at 108 and is 150 - 100 - 8
    // = 42 bytes long.
    return page.substr(start + open.size(), end - start - open.size());
  };
  // Builds a policy source as browsers compare it: base64 over the raw digest bytes, not over
  // their hex text, inside single quotes.
  const auto hash_source = [](const std::string& text) {
    const auto digest = base::sha256(text);
    return "'sha256-" +
           base::base64_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
  };
  // One classic script, after the element it builds the page in.
  EXPECT_LT(page.find("<div id=\"root\">"), page.find("<script>"));
  // A script tag with attributes would slip past the search for "<script>", so it is ruled out
  // separately.
  EXPECT_EQ(page.find("<script "), std::string::npos);
  // The comparison is with the whole source list, so a second source beside the hash would fail
  // here.
  EXPECT_EQ(page_script_sources(), hash_source(inline_text("<script>", "</script>")));
  EXPECT_EQ(page_style_hash(), hash_source(inline_text("<style>", "</style>")));
  EXPECT_EQ(page.find(" src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);

  const std::string policy = content_security_policy();
  // The semicolon in the pattern ends the directive: a further source after the hash would keep
  // the text from being found.
  EXPECT_NE(policy.find(fmt::format("script-src {};", page_script_sources())), std::string::npos)
      << policy;
  EXPECT_NE(policy.find(fmt::format("style-src {};", page_style_hash())), std::string::npos)
      << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  // One search covers both 'unsafe-inline' and 'unsafe-eval'.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
}

// The served page carries the answers to its first commands, where its script reads them, and
// nothing in them (names a subscription chose) can end the element or add to the page.
TEST(Assets, TheFirstAnswersRideInADataElementThatNoNameCanEnd) {
  const std::string page = load_asset("/").value().body;
  // Tries to close the element in both letter cases, to open a new script and to start an HTML
  // comment.
  const std::string hostile = "</script><script>alert(1)</script><!-- & </SCRIPT ]]>";
  const Json answers = {
      {"profiles_list", {{"ok", Json::array({{{"id", "a"}, {"name", hostile}}})}}},
      {"profiles_active", {{"ok", "a"}}},
      {"connection_status", {{"err", {{"code", "IO"}, {"message", "\u00e9\u2028 <"}}}}},
  };
  const std::string served = page_with_first_answers(page, answers);

  const std::string open = R"(<script type="application/json" id="zorv-first">)";
  const auto start = served.find(open);
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(served.find(open, start + 1), std::string::npos);
  const auto text_start = start + open.size();
  // The first end tag after the opening must be the element's own. Had the name gone in unescaped,
  // the text would be cut short inside it and the parse below would fail.
  const auto end = served.find("</script>", text_start);
  const std::string text = served.substr(text_start, end - text_start);
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text), answers);
  // In the head, before the page's script; the rest of the page is as it was.
  EXPECT_LT(end, served.find("</head>"));
  EXPECT_LT(served.find("</head>"), served.find("<script>"));
  EXPECT_EQ(served.substr(0, start) + served.substr(end + std::string_view("</script>").size()),
            page);
}

// Owns the surface decoded from PNG bytes. A failed decode does not throw: cairo returns a surface
// that carries the error, so its status has to be checked before any pixel is read.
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
          // Cairo expects the full length or an error, never a short read. With 100 bytes in all
          // and 96 read, a request for 8 fails because 104 is past the end.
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
    // An ARGB32 pixel is one 32-bit number in the machine's byte order with alpha in the top 8
    // bits, so the shift works on either byte order.
    return static_cast<std::uint8_t>(reinterpret_cast<const std::uint32_t*>(row)[x] >> 24);
  }
};

TEST(TrayIcons, AreRoundedSquaresWithTheirSymbolCutOut) {
  std::string images[3];
  for (int kind = 0; kind < 3; ++kind) {
    auto png = tray_icon_png(static_cast<shell::TrayIconKind>(kind));
    ASSERT_TRUE(png);
    images[kind] = *png;
    // A PNG starts with one non-text byte, followed by these three letters.
    ASSERT_EQ(png->substr(1, 3), "PNG");
    Png image(*png);
    ASSERT_EQ(cairo_surface_status(image.surface), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image.surface), kTrayIconSize);
    EXPECT_EQ(cairo_image_surface_get_height(image.surface), kTrayIconSize);
    EXPECT_EQ(cairo_image_surface_get_format(image.surface), CAIRO_FORMAT_ARGB32) << kind;
    EXPECT_EQ(image.alpha(0, 0), 0) << "rounded corner of " << kind;
    // Pixel 5 lies inside the square, which starts at 2, and left of all three symbols, so it must
    // be fully opaque.
    EXPECT_EQ(image.alpha(5, 16), 255) << "filled square of " << kind;
    int cut = 0;
    // This window of 20 by 20 pixels lies wholly inside the square, rounded corners included, so a
    // transparent pixel in it can only come from the symbol. Partly covered edge pixels are not
    // counted.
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
