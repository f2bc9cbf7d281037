#include "host/developer_mode_gtk.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/console_relay.h"
#include "json/json_writer.h"

namespace vtl {
namespace {

// Developer mode's channel for the page's console and its uncaught errors.
constexpr char kConsoleHandlerName[] = "vantorel_console";

void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  g_free(text);
}

void on_resource_finished(WebKitWebResource* resource, gpointer) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  if (status < 400) return;
  std::fprintf(stderr, "failed to load: %s (status %u)\n", webkit_web_resource_get_uri(resource), status);
  std::fflush(stderr);
}

void on_resource_failed(WebKitWebResource* resource, GError* error, gpointer) {
  // Loads the page itself gave up on (a navigation away, an aborted fetch)
  // are no failures.
  if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return;
  std::fprintf(stderr, "failed to load: %s (%s)\n", webkit_web_resource_get_uri(resource),
               error != nullptr ? error->message : "failed");
  std::fflush(stderr);
}

// Developer mode names every load of the page that failed, whatever asked for
// it (fetch, XHR, a style sheet's url(), a media source, a worker): the
// engine sees them all, where the page's script sees only some.
void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), nullptr);
  g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), nullptr);
}

gboolean on_developer_key(GtkWidget* view, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool f12 = event->keyval == GDK_KEY_F12 && modifiers == 0;
  const bool ctrl_shift_i = (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i) &&
                            modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!f12 && !ctrl_shift_i) return FALSE;
  webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
  return TRUE;
}

}  // namespace

bool developer_mode() {
  const char* value = std::getenv("VTL_DEVTOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

void add_console_relay(WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-received::vantorel_console", G_CALLBACK(on_console_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kConsoleHandlerName);
  // The handler, taken once at document start, sends each line.
  const std::string relay = console_relay_script(
      std::string(
          "(function (h) { return function (s) { h.postMessage(s); }; })(window.webkit.messageHandlers.") +
      kConsoleHandlerName + ")");
  WebKitUserScript* script =
      webkit_user_script_new(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void add_renderer_note(WebKitUserContentManager* content, const std::string& note) {
  if (note.empty()) return;
  std::string text;
  json::write_string(note, text);
  const std::string source = "console.info(" + text + ");";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void add_developer_tools(WebKitWebView* view) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_developer_key), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
}

}  // namespace vtl
