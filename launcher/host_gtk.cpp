// The web-view host on Linux: GTK 3 windows with a WebKitGTK (4.1 API) view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Last: it brings Xlib's macros.
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string_view>

#include "content_server/server.h"
#include "launcher/console_relay.h"
#include "launcher/game_icon.h"
#include "launcher/host.h"

namespace vtl {
namespace {

constexpr char kHandlerName[] = "vantorel";
// Developer mode's channel for the page's console and its uncaught errors.
constexpr char kConsoleHandlerName[] = "vantorel_console";

// Developer mode: VTL_DEVTOOLS=1 in the environment, in every build. Read
// on the GUI thread, before the engine starts.
bool developer_mode() {
  const char* value = std::getenv("VTL_DEVTOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

// JavaScriptCore leaves SharedArrayBuffer out unless its option says
// otherwise, even on a cross-origin isolated page, and WebKitGTK has no
// setting for it. The option is read from the environment (JSC_<name>) when
// each web process starts, and web processes inherit the launcher's
// environment: set before the first of them, while the launcher has few
// threads. A value already there (a developer's own) is kept.
// Only for a game served isolated: as in other engines, a page that is not
// isolated has no SharedArrayBuffer.
void enable_shared_memory_for_isolated_pages() {
  if (server::cross_origin_isolation_setting()) g_setenv("JSC_useSharedArrayBuffer", "1", FALSE);
}
// How often a page whose web process ended is loaded again within a minute
// before the player is told instead.
constexpr std::size_t kPageRetries = 2;
constexpr gint64 kPageRetryWindowUs = 60 * G_USEC_PER_SEC;

class GtkHost final : public Host {
 public:
  GtkHost() = default;
  ~GtkHost() override { stop_bridge(); }

 protected:
  bool do_create(Window& window) override;
  bool do_run_script(Window& window, const std::string& script) override;
  bool do_destroy(Window& window) override;
  std::optional<bool> do_is_fullscreen(Window& window) override;
  bool do_toggle_fullscreen(Window& window) override;
  bool do_resize(Window& window, int width, int height) override;
  bool do_move(Window& window, int x, int y) override;
  bool do_present(Window& window, const std::string& activation) override;
  bool do_run(const std::filesystem::path& profile_dir, bool private_mode) override;
  void do_hide(Window& window) override;
  void do_wake() override;
  std::string bridge_post_expression() const override;

 private:
  // The platform side of one window. Never freed while the host lives, so
  // GLib callbacks may hold a pointer to it.
  struct Native {
    GtkHost* host = nullptr;
    Window* window = nullptr;
    GtkWidget* toplevel = nullptr;  // null until the loop has started
    WebKitWebView* view = nullptr;
    bool fullscreen = false;     // as last asked for, or as last reported by the window manager
    bool gone = false;           // destroyed
    std::deque<gint64> reloads;  // when the page was last loaded again after its process ended
  };

  Native* native(const Window& window);
  Native* live(const Window& window);  // null unless shown and not destroyed
  void realize(Native& n);
  bool is_foreign(const Native& n, const char* uri) const;

  static gboolean on_wake(gpointer host);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer native);
  static gboolean on_destroyed_outside(GtkWidget*, GdkEvent*, gpointer native);
  void connect_toplevel(Native& n);
  static void on_destroy(GtkWidget*, gpointer native);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer native);
  static void on_script_done(GObject* view, GAsyncResult* result, gpointer native);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer native);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer native);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer native);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer native);
  static void on_gave_up_read(GtkDialog* dialog, gint, gpointer native);
  void reload_page(Native& n);
  void give_up(Native& n);
  static void paint_black(GtkWidget* toplevel, WebKitWebView* view);
  static void add_console_relay(WebKitUserContentManager* content);
  static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);
  static gboolean on_developer_key(GtkWidget* view, GdkEventKey* event, gpointer);

  std::map<int, std::unique_ptr<Native>> natives_;  // GUI thread only
  WebKitWebContext* context_ = nullptr;
  bool running_ = false;
  bool gave_up_ = false;  // a window's page kept failing; the loop ends as failed
  int shown_ = 0;         // windows shown and not yet destroyed
};

void open_in_browser(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) g_clear_error(&error);
}

GtkHost::Native* GtkHost::native(const Window& window) {
  auto it = natives_.find(window.id());
  return it == natives_.end() ? nullptr : it->second.get();
}

GtkHost::Native* GtkHost::live(const Window& window) {
  Native* n = native(window);
  return n != nullptr && n->toplevel != nullptr && !n->gone ? n : nullptr;
}

bool GtkHost::is_foreign(const Native& n, const char* uri) const {
  if (uri == nullptr) return false;
  try {
    const std::string origin = origin_of(uri);
    // Only web addresses elsewhere; about:, data: and blob: stay with the page.
    return !origin.empty() && origin != n.window->origin();
  } catch (...) {
    return false;  // nothing leaves a GLib callback
  }
}

bool GtkHost::do_create(Window& window) {
  auto n = std::make_unique<Native>();
  n->host = this;
  n->window = &window;
  n->fullscreen = window.options().fullscreen;
  Native& created = *n;
  natives_[window.id()] = std::move(n);
  // The engine needs the profile folder, which comes with the loop: windows
  // made before it are built when it starts.
  if (running_) realize(created);
  return true;
}

void GtkHost::realize(Native& n) {
  const WindowOptions& o = n.window->options();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (o.bridge != nullptr) {
    g_signal_connect(content, "script-message-received::vantorel", G_CALLBACK(on_script_message), &n);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
    // Top frame only, at document start, and only on pages of the loopback
    // host (patterns cannot name a port; the origin check covers that).
    const gchar* const allow[] = {"http://127.0.0.1/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (developer_mode()) add_console_relay(content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, !kReleaseBuild || developer_mode());
  // WebKitGTK binds no reload or back keys (F5, Ctrl+R, Alt+Left, Backspace)
  // nor the mouse's back button; the swipe gestures are the one way in.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                              "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(content);
  n.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &n);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &n);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &n);
  if (kReleaseBuild && !developer_mode())
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  if (developer_mode()) g_signal_connect(view, "key-press-event", G_CALLBACK(on_developer_key), nullptr);

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  n.toplevel = toplevel;
  gtk_window_set_title(GTK_WINDOW(toplevel), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(toplevel), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(toplevel), o.resizable);
  gtk_container_add(GTK_CONTAINER(toplevel), view);
  connect_toplevel(n);
  g_signal_connect(toplevel, "window-state-event", G_CALLBACK(on_window_state), &n);
  // Full screen must be asked for before the window is first shown.
  if (n.fullscreen) gtk_window_fullscreen(GTK_WINDOW(toplevel));
  paint_black(toplevel, n.view);

  webkit_web_view_load_uri(n.view, o.url.c_str());
  gtk_widget_show_all(toplevel);
  gtk_widget_grab_focus(view);  // the page takes keys from the start
  ++shown_;
}

bool GtkHost::do_run(const std::filesystem::path& profile_dir, bool private_mode) {
  enable_shared_memory_for_isolated_pages();
  if (!gtk_init_check(nullptr, nullptr)) {
    // The one message of the launcher: without it the player sees nothing at all.
    std::fputs("vantorel: cannot open the display\n", stderr);
    return false;
  }
  set_game_icon();

  WebKitWebsiteDataManager* data;
  if (private_mode) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string base = (profile_dir / "data").string();
    const std::string cache = (profile_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    // Cookies stay in memory unless given a file.
    const std::string cookies = (profile_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  running_ = true;
  for (auto& [id, n] : natives_) {
    if (!n->gone && n->toplevel == nullptr) realize(*n);
  }
  if (shown_ > 0) gtk_main();
  running_ = false;
  return !gave_up_;
}

// Black behind the page until its first paint and while the window changes
// size or state, instead of GTK's light grey: the page's own background
// covers it once drawn.
void GtkHost::paint_black(GtkWidget* toplevel, WebKitWebView* view) {
  const GdkRGBA black{0.0, 0.0, 0.0, 1.0};
  webkit_web_view_set_background_color(view, &black);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The page's web process ended (a crash, or out of memory): the game's page is
// loaded again at its first address (the same progress in the query), a few
// times a minute at most; then the player is told. The page's calls already
// handed to the bridge go on apart from the page.
void GtkHost::reload_page(Native& n) {
  if (n.gone) return;
  const gint64 now = g_get_monotonic_time();
  while (!n.reloads.empty() && now - n.reloads.front() >= kPageRetryWindowUs) n.reloads.pop_front();
  if (n.reloads.size() >= kPageRetries) {
    give_up(n);
    return;
  }
  n.reloads.push_back(now);
  webkit_web_view_load_uri(n.view, n.window->options().url.c_str());
}

void GtkHost::give_up(Native& n) {
  std::fputs("vantorel: the web engine keeps stopping; the game ends\n", stderr);
  gave_up_ = true;
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(n.toplevel), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
      "The game's page stopped working again and again: its web engine process ended.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "Your progress saved so far is kept. Start the game again.");
  gtk_window_set_title(GTK_WINDOW(dialog), n.window->options().title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_gave_up_read), &n);
  gtk_widget_show_all(dialog);
}

void GtkHost::on_gave_up_read(GtkDialog* dialog, gint, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!n.gone) gtk_widget_destroy(n.toplevel);
}

bool GtkHost::do_run_script(Window& window, const std::string& script) {
  Native* n = live(window);
  if (n == nullptr) return false;
  webkit_web_view_evaluate_javascript(n->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_script_done, n);
  return true;
}

bool GtkHost::do_destroy(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return false;
  gtk_widget_destroy(n->toplevel);
  return true;
}

std::optional<bool> GtkHost::do_is_fullscreen(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return std::nullopt;
  return n->fullscreen;
}

bool GtkHost::do_toggle_fullscreen(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return false;
  // The window manager answers later; keeping the request as the state lets a
  // second toggle right after the first go the other way.
  if (n->fullscreen) {
    gtk_window_unfullscreen(GTK_WINDOW(n->toplevel));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(n->toplevel));
  }
  n->fullscreen = !n->fullscreen;
  return true;
}

bool GtkHost::do_resize(Window& window, int width, int height) {
  Native* n = live(window);
  if (n == nullptr) return false;
  gtk_window_resize(GTK_WINDOW(n->toplevel), width, height);
  return true;
}

bool GtkHost::do_move(Window& window, int x, int y) {
  Native* n = live(window);
  if (n == nullptr) return false;
  gtk_window_move(GTK_WINDOW(n->toplevel), x, y);
  return true;
}

bool GtkHost::do_present(Window& window, const std::string& activation) {
  Native* n = live(window);
  if (n == nullptr || !gtk_widget_get_visible(n->toplevel)) return false;
  GtkWindow* toplevel = GTK_WINDOW(n->toplevel);
  if (!activation.empty()) gtk_window_set_startup_id(toplevel, activation.c_str());
  gtk_window_deiconify(toplevel);
  // A window manager that prevents focus stealing weighs the request by its
  // time; without one GTK sends the time of this program's last input, which
  // is older than whatever the player did since. The server's time is now.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* surface = gtk_widget_get_window(n->toplevel);
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
  gtk_window_present_with_time(toplevel, time);
  gtk_widget_grab_focus(GTK_WIDGET(n->view));
  return true;
}

void GtkHost::do_wake() {
  g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);  // thread-safe
}

std::string GtkHost::bridge_post_expression() const {
  return std::string(
             "(function (h) { return function (s) { h.postMessage(s); }; })(window.webkit.messageHandlers.") +
         kHandlerName + ")";
}

gboolean GtkHost::on_wake(gpointer host) {
  static_cast<GtkHost*>(host)->run_pending();
  return G_SOURCE_REMOVE;
}

gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  // The shared close: hidden at once, destroyed once the page has had its
  // say; the loop goes on meanwhile, so the page's bridge calls are served.
  // A second request while it runs changes nothing.
  n.host->begin_close(*n.window);
  return TRUE;
}

void GtkHost::connect_toplevel(Native& n) {
  g_signal_connect(n.toplevel, "delete-event", G_CALLBACK(on_delete), &n);
  g_signal_connect(n.toplevel, "destroy-event", G_CALLBACK(on_destroyed_outside), &n);
  g_signal_connect(n.toplevel, "destroy", G_CALLBACK(on_destroy), &n);
}

void GtkHost::do_hide(Window& window) {
  if (Native* n = live(window)) gtk_widget_hide(n->toplevel);
}

gboolean GtkHost::on_destroyed_outside(GtkWidget*, GdkEvent*, gpointer native) {
  // Another X client destroyed the window (GTK then destroys the widget),
  // but the page lives on in the engine's own process: the view moves to a
  // window that is never shown, and the page closes from there as from the
  // player's close, its flush and last saves included.
  Native& n = *static_cast<Native*>(native);
  if (n.gone || n.view == nullptr) return FALSE;
  GtkWidget* old = n.toplevel;
  GtkWidget* view = GTK_WIDGET(n.view);
  GtkWidget* holder = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(old), view);
  gtk_container_add(GTK_CONTAINER(holder), view);
  g_object_unref(view);
  g_signal_handlers_disconnect_by_data(old, &n);
  n.toplevel = holder;
  n.host->connect_toplevel(n);
  n.host->begin_close(*n.window);
  return FALSE;
}

void GtkHost::on_script_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
}

void GtkHost::on_destroy(GtkWidget*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.gone = true;
  GtkHost& host = *n.host;
  host.notify_destroyed(*n.window);
  if (--host.shown_ == 0) gtk_main_quit();
}

gboolean GtkHost::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    n.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return FALSE;
}

void GtkHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (n.gone || n.view == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const gchar* uri = webkit_web_view_get_uri(n.view);
  n.host->handle_message(*n.window, text, uri != nullptr ? uri : "");
  g_free(text);
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer native) {
  const Native& n = *static_cast<Native*>(native);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // The player followed a link elsewhere. Frames loading on their own are
      // left alone; a top-level page elsewhere is caught at its response.
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (webkit_navigation_action_is_user_gesture(action) && n.host->is_foreign(n, uri)) {
        open_in_browser(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (n.host->is_foreign(n, uri)) open_in_browser(uri);
      webkit_policy_decision_ignore(decision);  // the game keeps its one window
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!n.host->is_foreign(n, uri)) return FALSE;
      open_in_browser(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkHost::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer native) {
  const Native& n = *static_cast<Native*>(native);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (n.host->is_foreign(n, uri)) open_in_browser(uri);
  return nullptr;  // no second window
}

gboolean GtkHost::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) {
  return TRUE;  // no engine menu (reload, back, inspect) in a game
}

void GtkHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer native) {
  Native& n = *static_cast<Native*>(native);
  // Say why, as the engine tells it, then bring the page back.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      std::fputs("vantorel: the web engine stopped (it crashed); the page is loaded again\n", stderr);
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      std::fputs("vantorel: the web engine stopped (out of memory); the page is loaded again\n", stderr);
      break;
    default:
      return;  // ended on purpose
  }
  try {
    n.host->reload_page(n);
  } catch (...) {
    // nothing leaves a GLib callback
  }
}

void GtkHost::add_console_relay(WebKitUserContentManager* content) {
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

void GtkHost::on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  g_free(text);
}

gboolean GtkHost::on_developer_key(GtkWidget* view, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool f12 = event->keyval == GDK_KEY_F12 && modifiers == 0;
  const bool ctrl_shift_i = (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i) &&
                            modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (!f12 && !ctrl_shift_i) return FALSE;
  webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
  return TRUE;
}

}  // namespace

std::unique_ptr<Host> make_platform_host() {
  return std::make_unique<GtkHost>();
}

}  // namespace vtl
