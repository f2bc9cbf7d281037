#include "host/first_paint_gtk.h"

#include <string>

#include "host/test_switches.h"

namespace vtl {

FirstPaintWatch::FirstPaintWatch(WebKitWebView* view, Renderer renderer, std::function<void(bool)> result)
    : view_(view), result_(std::move(result)) {
  const std::string blank = test_switches::blank_renderer();
  pretend_blank_ = !blank.empty() && blank == renderer_name(renderer);
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // After the engine's own handler, which paints the page's last frame.
  draw_handler_ = g_signal_connect_after(view_, "draw", G_CALLBACK(on_draw), this);
}

FirstPaintWatch::~FirstPaintWatch() {
  done_ = true;
  if (deadline_ != 0) g_source_remove(deadline_);
  if (view_ != nullptr) {
    g_signal_handler_disconnect(view_, load_handler_);
    g_signal_handler_disconnect(view_, draw_handler_);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

void FirstPaintWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer watch) {
  auto& w = *static_cast<FirstPaintWatch*>(watch);
  if (event != WEBKIT_LOAD_COMMITTED || w.committed_ || w.done_) return;
  w.committed_ = true;
  w.deadline_ = g_timeout_add(kBlankBoundMs, on_deadline, &w);
}

// The view draws whenever GTK asks, frame or not; what tells a frame is
// whether the engine put anything on the view's surface. Drawn again into a
// recording surface, a view whose renderer has delivered no frame records
// nothing at all (measured under Xvfb: no ink until the first frame of a
// DMA-BUF renderer, 50 to 230 ms after the commit, the whole view from then
// on). A frame held in a GL texture is recorded too: GDK draws a texture
// straight to the screen only for a window's own paint surface, and reads
// its pixels back for any other (gdk_cairo_draw_from_gl).
bool FirstPaintWatch::has_drawn() {
  if (pretend_blank_ || view_ == nullptr) return false;
  cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
  cairo_t* cr = cairo_create(recording);
  gtk_widget_draw(GTK_WIDGET(view_), cr);
  cairo_destroy(cr);
  double x = 0, y = 0, width = 0, height = 0;
  cairo_recording_surface_ink_extents(recording, &x, &y, &width, &height);
  cairo_surface_destroy(recording);
  return width > 0 && height > 0;
}

gboolean FirstPaintWatch::on_draw(GtkWidget*, cairo_t*, gpointer watch) {
  auto& w = *static_cast<FirstPaintWatch*>(watch);
  // Drawn from inside a draw, when GTK's layout of the view is settled; the
  // drawing below emits this signal again.
  if (!w.committed_ || w.done_ || w.probing_) return FALSE;
  w.probing_ = true;
  const bool drawn = w.has_drawn();
  w.probing_ = false;
  if (drawn) w.finish(true);
  return FALSE;
}

gboolean FirstPaintWatch::on_deadline(gpointer watch) {
  auto& w = *static_cast<FirstPaintWatch*>(watch);
  if (w.done_ || w.view_ == nullptr) {
    w.deadline_ = 0;
    return G_SOURCE_REMOVE;
  }
  // Nothing can be judged of a window off the screen (minimised, or closing)
  // nor of a page whose process is busy: another bound.
  if (!gtk_widget_get_mapped(GTK_WIDGET(w.view_)) || !webkit_web_view_get_is_web_process_responsive(w.view_))
    return G_SOURCE_CONTINUE;
  w.deadline_ = 0;
  w.finish(false);
  return G_SOURCE_REMOVE;
}

void FirstPaintWatch::finish(bool drawn) {
  done_ = true;
  if (deadline_ != 0) {
    g_source_remove(deadline_);
    deadline_ = 0;
  }
  result_(drawn);
}

}  // namespace vtl
