#pragma once
// Whether the web view has drawn anything of its first page, for the choice
// of renderer (renderer.h). GTK and WebKitGTK only.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "host/renderer.h"

namespace vtl {

// How long a committed page may show nothing before its renderer counts as
// one that draws nothing. Counted again while the window is off the screen
// or the page's process does not answer (a page busy in a long script has not
// drawn yet for a reason of its own).
inline constexpr guint kBlankBoundMs = 6000;

// Test seam: test_switches::blank_renderer() makes the watch see nothing
// drawn while that renderer draws, as on a stack where it fails.

class FirstPaintWatch {
 public:
  // Watches `view` from the commit of its first page: `result` runs once on
  // the GUI thread, with true as soon as the view has drawn anything, or with
  // false when it has drawn nothing within kBlankBoundMs. Never when the view
  // goes first. GUI thread only; `result` must not throw.
  FirstPaintWatch(WebKitWebView* view, Renderer renderer, std::function<void(bool drawn)> result);
  ~FirstPaintWatch();
  FirstPaintWatch(const FirstPaintWatch&) = delete;
  FirstPaintWatch& operator=(const FirstPaintWatch&) = delete;

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer watch);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer watch);
  static gboolean on_deadline(gpointer watch);
  bool has_drawn();
  void finish(bool drawn);

  WebKitWebView* view_;  // cleared by GObject when the view goes
  bool pretend_blank_ = false;
  bool committed_ = false;
  bool probing_ = false;
  bool done_ = false;
  guint deadline_ = 0;
  gulong load_handler_ = 0;
  gulong draw_handler_ = 0;
  std::function<void(bool)> result_;
};

}  // namespace vtl
