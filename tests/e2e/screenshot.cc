// zorv-screenshot TITLE FILE.png: waits for the top-level window named TITLE on $DISPLAY to be
// shown and its page to be drawn, then writes a picture of that window alone, for people to
// look at the window on a virtual display. The page counts as drawn once the window holds more
// than one colour and two pictures taken a moment apart are the same. Gives up after a minute.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::milliseconds(300);

struct Area {
  int x, y, width, height;
};

bool has_title(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  const bool same = title == name;
  XFree(name);
  return same;
}

// The shown window named `title` among the screen's top-level windows (and their children,
// for a window manager's frames), where it stands on the screen.
std::optional<Area> find_window(Display* display, Window parent, const std::string& title,
                                int depth = 0) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<Area> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    if (has_title(display, children[i], title)) {
      int x = 0;
      int y = 0;
      Window child = 0;
      XTranslateCoordinates(display, children[i], DefaultRootWindow(display), 0, 0, &x, &y, &child);
      found = Area{x, y, attributes.width, attributes.height};
    } else if (depth < 2) {
      found = find_window(display, children[i], title, depth + 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

GdkPixbuf* grab(const Area& area) {
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width,
                                    area.height);
}

std::size_t byte_count(GdkPixbuf* picture) {
  return static_cast<std::size_t>(gdk_pixbuf_get_rowstride(picture)) *
         static_cast<std::size_t>(gdk_pixbuf_get_height(picture));
}

bool same_pictures(GdkPixbuf* a, GdkPixbuf* b) {
  return gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) &&
         gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b) && byte_count(a) == byte_count(b) &&
         std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), byte_count(a)) == 0;
}

// A page not drawn yet is one colour (black or white) from edge to edge.
bool one_colour(GdkPixbuf* picture) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guint8* pixels = gdk_pixbuf_read_pixels(picture);
  for (int row = 0; row < gdk_pixbuf_get_height(picture); ++row) {
    const guint8* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    for (int column = 0; column < gdk_pixbuf_get_width(picture); ++column) {
      if (std::memcmp(line + static_cast<std::ptrdiff_t>(column) * channels, pixels,
                      static_cast<std::size_t>(channels)) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zorv-screenshot TITLE FILE.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "zorv-screenshot: no display\n");
    return 1;
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string title = argv[1];
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  GdkPixbuf* previous = nullptr;
  GdkPixbuf* settled = nullptr;
  while (settled == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettle);
    // Windows of other programs come and go while the tree is read: a window gone between
    // two requests is an error of the X server, which by default ends this program.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    auto area = find_window(display, DefaultRootWindow(display), title);
    GdkPixbuf* picture = area ? grab(*area) : nullptr;
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (picture != nullptr && previous != nullptr && !one_colour(picture) &&
        same_pictures(picture, previous)) {
      settled = picture;
      picture = nullptr;
    }
    if (previous != nullptr) g_object_unref(previous);
    previous = picture;
  }
  if (previous != nullptr) g_object_unref(previous);
  if (settled == nullptr) {
    std::fprintf(stderr, "zorv-screenshot: the window \"%s\" was not drawn within a minute\n",
                 title.c_str());
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(settled, argv[2], "png", &error, nullptr) != 0;
  g_object_unref(settled);
  if (!saved) {
    std::fprintf(stderr, "zorv-screenshot: %s\n", error != nullptr ? error->message : "not saved");
    return 1;
  }
  return 0;
}
