// The game's icon (VTL_ICON, embedded at build time) as every window's icon,
// so the task bar and the window switcher show it wherever the program lies.

#include <gtk/gtk.h>

#include <cstddef>

#include "host/game_icon.h"

namespace vtl {

extern const unsigned char kGameIconPng[];
extern const std::size_t kGameIconPngSize;

void set_game_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // A PNG that cannot be read leaves the desktop's generic icon.
  if (gdk_pixbuf_loader_write(loader, kGameIconPng, kGameIconPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace vtl
