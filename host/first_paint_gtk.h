#pragma once
// Whether the web view has drawn anything of its first page, for the choice
// of renderer (renderer.h). GTK and WebKitGTK only.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "host/blank_check.h"
#include "host/renderer.h"

namespace vtl {

// Test seam: test_switches::blank_renderer() makes the watch see nothing
// drawn while that renderer draws, as on a stack where it fails.

// The script world of the page's frame reports, apart from the page's.
inline constexpr char FRAME_REPORT_WORLD[] = "vantorel-frames";

class FirstPaintWatch {
 public:
  // Watches `view` from the commit of its first page: `result` runs once on
  // the GUI thread, with true as soon as the view has drawn anything, or with
  // false when the page's own frame clock has run for BlankCheck's bounds,
  // counted as BlankCheck counts them, and the view has drawn none of its
  // frames, a fresh draw of it included. A page that produces no frames
  // (its process busy, stopped or starved; the window off the screen) is
  // waited for, as long as it takes. Never when the view goes first. GUI
  // thread only; `result` must not throw.
  FirstPaintWatch(WebKitWebView* view, Renderer renderer, std::function<void(bool drawn)> result);
  ~FirstPaintWatch();
  FirstPaintWatch(const FirstPaintWatch&) = delete;
  FirstPaintWatch& operator=(const FirstPaintWatch&) = delete;

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer watch);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer watch);
  static void on_frames(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer watch);
  bool has_drawn();
  bool on_screen() const;
  void finish(bool drawn);
  void stop_reports();

  WebKitWebView* view_;                          // cleared by GObject when the view goes
  WebKitUserContentManager* content_ = nullptr;  // a reference of its own
  WebKitUserScript* reports_ = nullptr;
  bool pretend_blank_ = false;
  bool committed_ = false;
  bool probing_ = false;
  bool done_ = false;
  gulong load_handler_ = 0;
  gulong draw_handler_ = 0;
  gulong frames_handler_ = 0;
  BlankCheck check_;
  std::function<void(bool)> result_;
};

}  // namespace vtl
