#pragma once
// The GTK window's size and place as the game asks for them: full screen on
// the monitor the window is on and back, moves counted from that monitor's
// work area, and the small window watched until it has settled (its size
// asked for again, fixed and mapped anew where a tiling window manager would
// tile it, a place that the window manager gave back put right). GTK only,
// GUI thread only.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <utility>

namespace vtl {

// One per window, never moved once watched: GLib callbacks hold it.
struct WindowGeometry {
  GtkWidget* toplevel = nullptr;  // the window; null until it is built
  GtkWidget* view = nullptr;      // what takes the keys again after a new map
  bool resizable = true;          // as the window was made
  // Whether the window's close has begun (nothing is mapped anew then), and
  // what is told once the window has been mapped anew with a new native
  // window. Neither may throw.
  std::function<bool()> closing;
  std::function<void()> mapped_anew;

  bool fullscreen = false;  // as last asked for, or as last reported by the window manager
  // The work area of the monitor that the window last left full screen on,
  // for the move that follows: the window manager may bring the window
  // back where it was before full screen, on another monitor.
  std::optional<GdkRectangle> left_fullscreen_on;
  // A move made while the window was leaving full screen, as the monitor
  // it was full screen on and the offset asked for: placed again once the
  // window has left (see place_after_fullscreen).
  std::optional<std::pair<GdkRectangle, std::pair<int, int>>> move_after_fullscreen;
  // The small window's size, until the window goes full screen again;
  // whether the window is watched until it has settled (see settle_later),
  // with the pending look and how often the size was asked for again; where
  // it was last placed on the screen; and whether it was fixed at its size
  // and mapped anew for a tiling window manager.
  std::optional<std::pair<int, int>> small_size;
  bool settling = false;
  guint settle_check = 0;
  int size_asks = 0;
  std::optional<std::pair<int, int>> placed_at;
  bool fixed = false;
};

// Once `toplevel` is built: follows its state (full screen) and the window
// manager's answers.
void watch_geometry(WindowGeometry& geometry);
// Full screen on the monitor the window is on, or back from it.
void toggle_fullscreen(WindowGeometry& geometry);
// The page's size, for the small window.
void resize_window(WindowGeometry& geometry, int width, int height);
// x and y from the top left of the work area of the window's monitor (right
// after full screen, of the monitor it was full screen on).
void move_window(WindowGeometry& geometry, int x, int y);
// The window has gone: no more looks at it.
void stop_settling(WindowGeometry& geometry);

}  // namespace vtl
