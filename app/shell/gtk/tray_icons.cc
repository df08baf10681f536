/*
 * Draws a tray image in memory with cairo and returns it as PNG bytes. The square is filled first,
 * and the symbol is then drawn with an operator that erases, so the order of the two decides the
 * result. Cairo keeps a failure to create the surface in the surface itself and ignores drawing on
 * it, which is why one status check after writing is enough to report it.
 */
#include "app/shell/gtk/tray_icons.h"

#include <cairo.h>

#include <cmath>

namespace zorv_cli_lib::gtk_shell {

namespace {

// Only the corners are drawn: cairo_arc joins each arc to the one before with a straight line,
// which gives the sides. The y axis points down, so -M_PI / 2 is the top. For x = y = 2, size 28
// and radius 7, the first centre is (23, 9).
void rounded_square(cairo_t* cr, double x, double y, double size, double radius) {
  const double end = x + size;
  const double bottom = y + size;
  cairo_new_sub_path(cr);
  cairo_arc(cr, end - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, end - radius, bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The coordinates are fixed for a 32-pixel image and do not follow kTrayIconSize. Fill and stroke
// both consume the path, so each shape starts afresh.
void symbol(cairo_t* cr, shell::TrayIconKind kind) {
  switch (kind) {
    case shell::TrayIconKind::kBase:  // lightning bolt
      cairo_move_to(cr, 18.5, 5.5);
      cairo_line_to(cr, 9.5, 18);
      cairo_line_to(cr, 15.5, 18);
      cairo_line_to(cr, 13.5, 26.5);
      cairo_line_to(cr, 22.5, 13.5);
      cairo_line_to(cr, 16.5, 13.5);
      cairo_close_path(cr);
      cairo_fill(cr);
      break;
    case shell::TrayIconKind::kConnected:  // check mark
      cairo_set_line_width(cr, 3.5);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_move_to(cr, 9, 16.5);
      cairo_line_to(cr, 14, 21.5);
      cairo_line_to(cr, 23, 11);
      cairo_stroke(cr);
      break;
    case shell::TrayIconKind::kFailed:  // exclamation mark
      cairo_set_line_width(cr, 3.5);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_move_to(cr, 16, 8.5);
      // The round caps add 1.75 at each end, so the bar reaches 19.75; the dot starts at 23.5 -
      // 2.2 = 21.3, which keeps the two apart.
      cairo_line_to(cr, 16, 18);
      cairo_stroke(cr);
      cairo_arc(cr, 16, 23.5, 2.2, 0, 2 * M_PI);
      cairo_fill(cr);
      break;
  }
}

// Cairo hands over the PNG in pieces; the explicit length keeps zero bytes in the data.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

base::Result<std::string> tray_icon_png(shell::TrayIconKind kind) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTrayIconSize, kTrayIconSize);
  cairo_t* cr = cairo_create(surface);
  // A template image: one opaque colour; the desktop decides how it looks.
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  rounded_square(cr, 2, 2, kTrayIconSize - 4, 7);
  cairo_fill(cr);
  // From here on drawing makes pixels transparent, whatever the source colour is.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  symbol(cr, kind);
  cairo_destroy(cr);
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return base::fail(base::Error::other(std::string("drawing the tray icon: ") +
                                         cairo_status_to_string(status)));
  }
  return png;
}

}  // namespace zorv_cli_lib::gtk_shell
