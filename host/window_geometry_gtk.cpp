#include "host/window_geometry_gtk.h"

// Last: it brings Xlib's macros.
#include <gdk/gdkx.h>

namespace vtl {
namespace {

// The small window is looked at this long after the window manager's last
// answer, and its size asked for again at most this often.
constexpr guint kSizeSettleMs = 250;
constexpr int kSizeAsks = 3;

// The work area (the monitor without panels and docks) of the monitor that
// the window is on, in the screen's coordinates.
GdkRectangle workarea_of(GtkWidget* toplevel) {
  GdkRectangle area{0, 0, 0, 0};
  GdkWindow* surface = gtk_widget_get_window(toplevel);
  if (surface == nullptr) return area;
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface))
    gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The work area of the monitor that holds the middle of `on` (the same
// rectangle when there is none).
GdkRectangle workarea_at(GtkWidget* toplevel, const GdkRectangle& on) {
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(toplevel),
                                                         on.x + on.width / 2, on.y + on.height / 2);
  if (monitor == nullptr) return on;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

gboolean on_settled(gpointer geometry);

void settle_later(WindowGeometry& g) {
  if (g.settle_check != 0) g_source_remove(g.settle_check);
  g.settle_check = g_timeout_add(kSizeSettleMs, on_settled, &g);
}

// GTK on X11 counts a monitor that has a full-screen window on it as all
// work area, panels and all, until the window manager says that the window
// has left full screen: a move made before is made again then, from the
// work area of the monitor that the window was full screen on. Made again
// also where that has not changed: a window manager that took the first
// while the window still had no frame (openbox) can put it a few pixels off.
void place_after_fullscreen(WindowGeometry& g) {
  if (!g.move_after_fullscreen) return;
  const auto [was, offset] = *g.move_after_fullscreen;
  g.move_after_fullscreen.reset();
  if (g.fullscreen) return;
  const GdkRectangle area = workarea_at(g.toplevel, was);
  g.placed_at = std::make_pair(area.x + offset.first, area.y + offset.second);
  gtk_window_move(GTK_WINDOW(g.toplevel), g.placed_at->first, g.placed_at->second);
}

// Before full screen. GTK writes the new hints at its next layout, after the
// request for full screen has gone out, so they are cleared on the window at
// once.
void release_size(WindowGeometry& g) {
  stop_settling(g);
  g.small_size.reset();
  g.placed_at.reset();
  if (!g.fixed) return;
  g.fixed = false;
  gtk_window_set_resizable(GTK_WINDOW(g.toplevel), g.resizable);
  if (GdkWindow* surface = gtk_widget_get_window(g.toplevel)) {
    GdkGeometry none{};
    gdk_window_set_geometry_hints(surface, &none, GdkWindowHints(0));
  }
}

// A tiling window manager keeps the small window tiled at a size of its
// own. Not resizable, the window gets fixed size hints (minimum = maximum)
// of the page's size plus GTK's own decorations (a client-side title bar),
// which those take as a window to float; they read them only when a window
// is mapped (i3, sway), so it is mapped anew, once, with the same widgets:
// the page and its engine stay as they are. GTK keeps the size that the
// window manager gave and forgets the position on the way: both are asked
// for again.
void map_again(WindowGeometry& g) {
  if (!g.small_size || g.fixed || !gtk_widget_get_visible(g.toplevel) || g.closing()) return;
  g.fixed = true;
  GtkWindow* toplevel = GTK_WINDOW(g.toplevel);
  // GTK fixes a window that is not resizable at its default size.
  gtk_window_set_default_size(toplevel, g.small_size->first, g.small_size->second);
  gtk_window_set_resizable(toplevel, FALSE);
  gtk_widget_hide(g.toplevel);
  // GDK on Wayland maps again as maximised a window that the compositor had
  // maximised to tile it.
  gtk_window_unmaximize(toplevel);
  gtk_window_resize(toplevel, g.small_size->first, g.small_size->second);
  if (g.placed_at) gtk_window_move(toplevel, g.placed_at->first, g.placed_at->second);
  gtk_widget_show(g.toplevel);
  // GDK on Wayland shows it at the size that it had before it was
  // maximised (the full screen's): once floating, it takes its own.
  gtk_window_resize(toplevel, g.small_size->first, g.small_size->second);
  gtk_window_present(toplevel);
  gtk_widget_grab_focus(g.view);
  // GDK gives a Wayland window a new surface on the way, and tells nothing
  // of the hide and show that it made.
  g.mapped_anew();
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer geometry) {
  WindowGeometry& g = *static_cast<WindowGeometry*>(geometry);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    g.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (!g.fullscreen && g.settling) {
      gtk_window_resize(GTK_WINDOW(g.toplevel), g.small_size->first, g.small_size->second);
      settle_later(g);
    }
    place_after_fullscreen(g);
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer geometry) {
  WindowGeometry& g = *static_cast<WindowGeometry*>(geometry);
  // Each answer of the window manager starts the wait again: the window is
  // looked at once they have stopped coming.
  if (!g.fullscreen && g.settling) settle_later(g);
  return FALSE;
}

// The small window once the window manager's answers have stopped coming:
// a size not taken is asked for again a few times; a window that a tiling
// window manager keeps tiled, or at a size of its own, is fixed at the
// page's size and mapped anew; a place that the window manager gave back
// from before full screen is put right. From then on the window is the
// player's.
gboolean on_settled(gpointer geometry) {
  WindowGeometry& g = *static_cast<WindowGeometry*>(geometry);
  g.settle_check = 0;
  if (g.fullscreen || !g.settling) return G_SOURCE_REMOVE;
  const auto [want_width, want_height] = *g.small_size;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(g.toplevel), &width, &height);
  const bool taken = width == want_width && height == want_height;
  // An X window manager that tiles gives the window the tile's size; a
  // Wayland one (sway) leaves it its size but says that the window is tiled,
  // or maximised to a client that takes no word of tiles (GTK 3).
  GdkWindow* surface = gtk_widget_get_window(g.toplevel);
  const bool tiled = surface != nullptr && (gdk_window_get_state(surface) &
                                            (GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_MAXIMIZED)) != 0;
  if (!taken && !tiled && g.size_asks < kSizeAsks) {
    ++g.size_asks;
    gtk_window_resize(GTK_WINDOW(g.toplevel), want_width, want_height);
    settle_later(g);  // a window manager that refuses may not answer at all
    return G_SOURCE_REMOVE;
  }
  g.settling = false;
  if (!taken || tiled) {
    map_again(g);
    return G_SOURCE_REMOVE;
  }
  // A window manager that restores the window's place from before full
  // screen after it has taken the move (openbox, on a busy machine) has the
  // last word but for this one. (A Wayland compositor places the window
  // itself; GTK makes nothing of the move there.)
  if (g.placed_at && GDK_IS_X11_WINDOW(surface)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(g.toplevel), &x, &y);
    if (x != g.placed_at->first || y != g.placed_at->second)
      gtk_window_move(GTK_WINDOW(g.toplevel), g.placed_at->first, g.placed_at->second);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void watch_geometry(WindowGeometry& g) {
  g_signal_connect(g.toplevel, "window-state-event", G_CALLBACK(on_window_state), &g);
  g_signal_connect(g.toplevel, "configure-event", G_CALLBACK(on_configure), &g);
}

void toggle_fullscreen(WindowGeometry& g) {
  // The window manager answers later; keeping the request as the state lets a
  // second toggle right after the first go the other way. Full screen covers
  // the monitor the window is on.
  if (g.fullscreen) {
    g.left_fullscreen_on = workarea_of(g.toplevel);
    gtk_window_unfullscreen(GTK_WINDOW(g.toplevel));
  } else {
    g.left_fullscreen_on.reset();
    g.move_after_fullscreen.reset();
    release_size(g);
    gtk_window_fullscreen(GTK_WINDOW(g.toplevel));
  }
  g.fullscreen = !g.fullscreen;
}

void resize_window(WindowGeometry& g, int width, int height) {
  // A Wayland compositor gives a window leaving full screen a size of its
  // own choosing (weston: the whole work area), and GTK's client-side
  // decorations can take a size asked for during the change with their
  // shadows counted in (weston: 580 x 480 for 560 x 460): the size is asked
  // for again once the window has left full screen (on_window_state) and
  // once more while it has not taken it (on_settled).
  g.small_size = std::make_pair(width, height);
  g.size_asks = 0;
  g.settling = true;
  gtk_window_resize(GTK_WINDOW(g.toplevel), width, height);
  settle_later(g);
}

void move_window(WindowGeometry& g, int x, int y) {
  // From the top left of the work area of the window's monitor, so that the
  // window stays on the monitor the player is playing on.
  GdkRectangle area = g.left_fullscreen_on.value_or(workarea_of(g.toplevel));
  if (g.left_fullscreen_on) {
    GdkWindow* surface = gtk_widget_get_window(g.toplevel);
    if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      g.move_after_fullscreen = std::make_pair(area, std::make_pair(x, y));
    } else {
      area = workarea_at(g.toplevel, area);
    }
  }
  g.left_fullscreen_on.reset();
  g.placed_at = std::make_pair(area.x + x, area.y + y);
  gtk_window_move(GTK_WINDOW(g.toplevel), area.x + x, area.y + y);
}

void stop_settling(WindowGeometry& g) {
  if (g.settle_check != 0) g_source_remove(g.settle_check);
  g.settle_check = 0;
  g.settling = false;
}

}  // namespace vtl
