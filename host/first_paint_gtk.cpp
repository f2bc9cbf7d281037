#include "host/first_paint_gtk.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "host/test_switches.h"

namespace vtl {
namespace {

constexpr char kFramesHandler[] = "vantorelFrames";

// The page's frame clock, from document start in a world of its own: every
// quarter of a second of animation frames, how many ran and the clock's time
// at the last. From the page's load on (until then a page may hold its first
// paint back for its style sheets, fonts or scripts, however long they take
// to come), until the watch stops it.
constexpr char kFrameReports[] = R"JS((function () {
  var handler = window.webkit.messageHandlers.vantorelFrames;
  var frames = 0, since = -1;
  function tick(now) {
    if (window.__vantorelFramesStop) return;
    frames++;
    if (since < 0) since = now;
    if (now - since >= 250) {
      try { handler.postMessage(frames + ' ' + now); } catch (e) { return; }
      frames = 0;
      since = now;
    }
    requestAnimationFrame(tick);
  }
  function begin() { requestAnimationFrame(tick); }
  if (document.readyState === 'complete') begin();
  else window.addEventListener('load', begin);
})();)JS";

}  // namespace

FirstPaintWatch::FirstPaintWatch(WebKitWebView* view, Renderer renderer, std::function<void(bool)> result)
    : view_(view), result_(std::move(result)) {
  const std::string blank = test_switches::blank_renderer();
  pretend_blank_ = !blank.empty() && blank == renderer_name(renderer);
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // After the engine's own handler, which paints the page's last frame.
  draw_handler_ = g_signal_connect_after(view_, "draw", G_CALLBACK(on_draw), this);
  content_ = webkit_web_view_get_user_content_manager(view_);
  g_object_ref(content_);
  const std::string signal = std::string("script-message-received::") + kFramesHandler;
  frames_handler_ = g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_frames), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kFramesHandler,
                                                                       FRAME_REPORT_WORLD);
  reports_ = webkit_user_script_new_for_world(kFrameReports, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, FRAME_REPORT_WORLD,
                                              nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, reports_);
}

FirstPaintWatch::~FirstPaintWatch() {
  done_ = true;
  stop_reports();
  g_signal_handler_disconnect(content_, frames_handler_);
  g_object_unref(content_);
  if (view_ != nullptr) {
    g_signal_handler_disconnect(view_, load_handler_);
    g_signal_handler_disconnect(view_, draw_handler_);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

void FirstPaintWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer watch) {
  auto& w = *static_cast<FirstPaintWatch*>(watch);
  if (event == WEBKIT_LOAD_COMMITTED) w.committed_ = true;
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
  probing_ = true;  // the drawing below emits the draw signal again
  cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
  cairo_t* cr = cairo_create(recording);
  gtk_widget_draw(GTK_WIDGET(view_), cr);
  cairo_destroy(cr);
  double x = 0, y = 0, width = 0, height = 0;
  cairo_recording_surface_ink_extents(recording, &x, &y, &width, &height);
  cairo_surface_destroy(recording);
  probing_ = false;
  return width > 0 && height > 0;
}

// Shown, and not minimised: where the frames that reach the view are drawn.
bool FirstPaintWatch::on_screen() const {
  if (view_ == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(view_))) return false;
  GdkWindow* surface = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
  return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

gboolean FirstPaintWatch::on_draw(GtkWidget*, cairo_t*, gpointer watch) {
  auto& w = *static_cast<FirstPaintWatch*>(watch);
  // Drawn from inside a draw, when GTK's layout of the view is settled.
  if (!w.committed_ || w.done_ || w.probing_) return FALSE;
  if (w.has_drawn()) w.finish(true);
  return FALSE;
}

void FirstPaintWatch::on_frames(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer watch) {
  auto& w = *static_cast<FirstPaintWatch*>(watch);
  if (w.done_ || w.view_ == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  char* end = nullptr;
  const unsigned long long frames = std::strtoull(text, &end, 10);
  const double at = end != nullptr && *end == ' ' ? std::strtod(end + 1, nullptr) : 0.0;
  g_free(text);
  if (!w.committed_ || !(at > 0.0)) return;
  const BlankCheck::Verdict verdict =
      w.check_.frames(frames, BlankCheck::Ms(static_cast<long long>(at)), w.on_screen());
  switch (verdict) {
    case BlankCheck::Verdict::watching:
      return;
    case BlankCheck::Verdict::look_again:
      // The second look: the view drawn afresh, its last frame included.
      gtk_widget_queue_draw(GTK_WIDGET(w.view_));
      if (w.has_drawn()) w.finish(true);
      return;
    case BlankCheck::Verdict::blank:
      if (w.has_drawn()) {
        w.finish(true);
      } else {
        w.finish(false);
      }
      return;
  }
}

void FirstPaintWatch::stop_reports() {
  if (reports_ == nullptr) return;
  webkit_user_content_manager_remove_script(content_, reports_);
  webkit_user_script_unref(reports_);
  reports_ = nullptr;
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kFramesHandler,
                                                                         FRAME_REPORT_WORLD);
  if (view_ != nullptr) {
    webkit_web_view_evaluate_javascript(view_, "window.__vantorelFramesStop = true;", -1, FRAME_REPORT_WORLD,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void FirstPaintWatch::finish(bool drawn) {
  done_ = true;
  stop_reports();
  result_(drawn);
}

}  // namespace vtl
