// The web-view host on Linux: GTK 3 windows with a WebKitGTK (4.1 API) view.

#include <gdk/gdkwayland.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Last: it brings Xlib's macros.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "content_server/page_gate.h"
#include "content_server/server.h"
#include "host/console_relay.h"
#include "host/first_paint_gtk.h"
#include "host/game_icon.h"
#include "host/host.h"
#include "json/json_writer.h"
#include "product.h"
#include "program/renderer.h"
#include "session/session.h"

namespace vtl {
namespace {

constexpr char kHandlerName[] = "vantorel";
// The script world of the bridge's sender and its message handler: page
// scripts run in the page's own world and cannot reach either.
constexpr char kBridgeWorld[] = "vantorel-bridge";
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
// isolated has no SharedArrayBuffer (JavaScriptCore's option would give it
// one). Whether it is may still be being found out; this waits for it.
void enable_shared_memory(const std::shared_future<bool>& isolated) {
  try {
    if (isolated.valid() && isolated.get()) g_setenv("JSC_useSharedArrayBuffer", "1", FALSE);
  } catch (...) {
  }
}
// How often a page whose web process ended is loaded again within a minute
// before the player is told instead.
constexpr std::size_t kPageRetries = 2;
constexpr gint64 kPageRetryWindowUs = 60 * G_USEC_PER_SEC;
// A page whose web process stops answering (a long script, a busy computer
// loading a big game) is left to run: only once it has not answered for this
// long is the player asked whether to wait or to load it again, as browsers
// ask; after Wait, the question comes again after as long.
constexpr guint kHangAskAfterS = 30;
enum HangAnswer { kWait = 1, kReload = 2 };
// A load of the game's address that the engine drops before the page is
// committed (a failure, a cancel the launcher did not ask for), or that has
// not committed within kStartCommitBound, is made again after a pause that
// doubles each time from kStartRetryPause, kStartRetries times; then the
// player is told.
constexpr int kStartRetries = 5;
constexpr guint kStartRetryPauseMs = 250;
constexpr guint kStartCommitBoundS = 10;
// The small window is looked at this long after the window manager's last
// answer, and its size asked for again at most this often.
constexpr guint kSizeSettleMs = 250;
constexpr int kSizeAsks = 3;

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
  std::optional<bool> do_ask_to_end_unresponsive_copy(const std::string& title) override;
  NativeWindow do_native_window(Window& window) override;

 private:
  // The platform side of one window. Never freed while the host lives, so
  // GLib callbacks may hold a pointer to it.
  struct Native {
    GtkHost* host = nullptr;
    Window* window = nullptr;
    GtkWidget* toplevel = nullptr;  // null until the loop has started
    WebKitWebView* view = nullptr;
    bool fullscreen = false;             // as last asked for, or as last reported by the window manager
    bool gone = false;                   // destroyed
    std::deque<gint64> reloads;          // when the page was last loaded again after its process ended
    guint hang_timer = 0;                // asks about the page that does not answer, when it fires
    GtkWidget* hang_question = nullptr;  // the question, while it is shown
    bool reload_after_stop = false;      // the player chose Reload: the page loads once its process has ended
    // The work area of the monitor that the window last left full screen on,
    // for the move that follows: the window manager may bring the window
    // back where it was before full screen, on another monitor.
    std::optional<GdkRectangle> left_fullscreen_on;
    // A move made while the window was leaving full screen, as the monitor
    // it was full screen on and the offset asked for: placed again once the
    // window has left (see place_after_fullscreen).
    std::optional<std::pair<GdkRectangle, std::pair<int, int>>> move_after_fullscreen;
    // The small window's size, until the window goes full screen again;
    // whether the window is watched until it has settled (see
    // settle_later), with the pending look and how often the size was asked
    // for again; where it was last placed on the screen; and whether it was
    // fixed at its size and mapped anew for a tiling window manager.
    std::optional<std::pair<int, int>> small_size;
    bool settling = false;
    guint settle_check = 0;
    int size_asks = 0;
    std::optional<std::pair<int, int>> placed_at;
    bool fixed = false;
    std::unique_ptr<FirstPaintWatch> first_paint;
    // The launcher's load of the game's address: whether it is still waiting
    // for its commit, how often it was made again since the last commit, and
    // the pending pause or watchdog (0 for none).
    bool start_pending = false;
    int start_retries = 0;
    guint start_timer = 0;
  };

  Native* native(const Window& window);
  Native* live(const Window& window);  // null unless shown and not destroyed
  void realize(Native& n);
  PageAt page_at(const Native& n, const char* uri) const;
  bool is_foreign(const Native& n, const char* uri) const;

  static gboolean on_wake(gpointer host);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer native);
  static gboolean on_destroyed_outside(GtkWidget*, GdkEvent*, gpointer native);
  void connect_toplevel(Native& n);
  static void on_destroy(GtkWidget*, gpointer native);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer native);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer native);
  static void settle_later(Native& n);
  static gboolean on_settled(gpointer native);
  static void stop_settling(Native& n);
  static gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer native);
  static void on_script_done(GObject* view, GAsyncResult* result, gpointer native);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer native);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer native);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer native);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer native);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer native);
  static int on_display_io_error(Display*);
  static void on_gave_up_read(GtkDialog* dialog, gint, gpointer native);
  static void on_responsiveness(GObject* view, GParamSpec*, gpointer native);
  static gboolean on_hang_long(gpointer native);
  static void on_hang_answer(GtkDialog* dialog, gint answer, gpointer native);
  static void end_hang(Native& n);
  void reload_page(Native& n);
  static void place_after_fullscreen(Native& n);
  static void release_size(Native& n);
  static void map_again(Native& n);
  void on_first_paint(Native& n, bool drawn);
  void give_up(Native& n, const char* what);
  static void load_start(Native& n);
  static void set_start_timer(Native& n, guint milliseconds, GSourceFunc fn);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer native);
  static gboolean on_start_retry(gpointer native);
  static gboolean on_start_overdue(gpointer native);
  static void paint_black(GtkWidget* toplevel, WebKitWebView* view);
  static void add_console_relay(WebKitUserContentManager* content);
  static void add_renderer_note(WebKitUserContentManager* content, const std::string& note);
  static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                       gpointer);
  static void on_resource_finished(WebKitWebResource* resource, gpointer);
  static void on_resource_failed(WebKitWebResource* resource, GError* error, gpointer);
  static gboolean on_developer_key(GtkWidget* view, GdkEventKey* event, gpointer);

  std::map<int, std::unique_ptr<Native>> natives_;  // GUI thread only
  WebKitWebContext* context_ = nullptr;
  bool running_ = false;
  bool gave_up_ = false;  // a window's page kept failing; the loop ends as failed
  int shown_ = 0;         // windows shown and not yet destroyed

  RendererStart renderer_;  // settled as the loop starts
};

void open_in_browser(const char* uri) {
  GError* error = nullptr;
  // The player's browser is theirs: it gets the termination signals that the
  // launcher keeps from its engine's processes.
  const char* scheme = g_uri_peek_scheme(uri);
  GAppInfo* app = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  if (app != nullptr && G_IS_DESKTOP_APP_INFO(app)) {
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    if (!g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
            [](gpointer) { session::release_termination_signals_in_child(); }, nullptr, nullptr, nullptr,
            &error)) {
      g_clear_error(&error);
    }
  } else if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    g_clear_error(&error);
  }
  if (app != nullptr) g_object_unref(app);
}

// The host whose display is watched (the one running its loop).
GtkHost* watched_host = nullptr;

GtkHost::Native* GtkHost::native(const Window& window) {
  auto it = natives_.find(window.id());
  return it == natives_.end() ? nullptr : it->second.get();
}

GtkHost::Native* GtkHost::live(const Window& window) {
  Native* n = native(window);
  return n != nullptr && n->toplevel != nullptr && !n->gone ? n : nullptr;
}

PageAt GtkHost::page_at(const Native& n, const char* uri) const {
  if (uri == nullptr) return PageAt::neither;
  try {
    return vtl::page_at(uri, n.window->origin());
  } catch (...) {
    return PageAt::neither;  // nothing leaves a GLib callback
  }
}

bool GtkHost::is_foreign(const Native& n, const char* uri) const {
  // Only web addresses elsewhere; about:, data: and blob: frames stay with the page.
  return page_at(n, uri) == PageAt::web;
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
    // The handler exists in the bridge's world only, where nothing but the
    // sender runs, and the sender in the top frame only: no frame's script
    // (nor the page's) can post to it, even with the secret. WebKitGTK does
    // not tell which frame sent a message, so this is what keeps frames out.
    g_signal_connect(content, "script-message-received::vantorel", G_CALLBACK(on_script_message), &n);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kBridgeWorld);
    // Top frame only, at document start, and only on pages of the loopback
    // host (patterns cannot name a port; the origin check covers that).
    const gchar* const allow[] = {"http://127.0.0.1/*", nullptr};
    WebKitUserScript* sender = webkit_user_script_new_for_world(
        bridge_sender_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, sender);
    webkit_user_script_unref(sender);
    WebKitUserScript* page =
        webkit_user_script_new(bridge_page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);
  }
  if (developer_mode()) add_console_relay(content);
  if (developer_mode()) add_renderer_note(content, renderer_note(renderer_.choice));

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
  n.first_paint = std::make_unique<FirstPaintWatch>(n.view, renderer_.choice.renderer,
                                                    [this, &n](bool drawn) { on_first_paint(n, drawn); });
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), &n);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &n);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &n);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission), &n);
  if (kReleaseBuild && !developer_mode())
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  if (developer_mode()) {
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_developer_key), nullptr);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  }

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  n.toplevel = toplevel;
  gtk_window_set_title(GTK_WINDOW(toplevel), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(toplevel), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(toplevel), o.resizable);
  gtk_container_add(GTK_CONTAINER(toplevel), view);
  connect_toplevel(n);
  g_signal_connect(toplevel, "window-state-event", G_CALLBACK(on_window_state), &n);
  g_signal_connect(toplevel, "configure-event", G_CALLBACK(on_configure), &n);
  // Full screen must be asked for before the window is first shown.
  if (n.fullscreen) gtk_window_fullscreen(GTK_WINDOW(toplevel));
  paint_black(toplevel, n.view);

  page_loading(*n.window, true);
  load_start(n);
  gtk_widget_show_all(toplevel);
  gtk_widget_grab_focus(view);  // the page takes keys from the start
  ++shown_;
}

bool GtkHost::do_run(const std::filesystem::path& profile_dir, bool private_mode) {
  renderer_ = settle_renderer(profile_dir, "webkitgtk " + std::to_string(webkit_get_major_version()) + "." +
                                               std::to_string(webkit_get_minor_version()) + "." +
                                               std::to_string(webkit_get_micro_version()));
  for (const auto& [id, n] : natives_) enable_shared_memory(n->window->options().isolated);
  // The window's class (and the desktop's name of the game) is its
  // application id, as in its desktop entry.
  g_set_prgname(std::string(product::APP_ID).c_str());
  gdk_set_program_class(std::string(product::APP_ID).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // The one message of the launcher: without it the player sees nothing at all.
    std::fputs("vantorel: cannot open the display\n", stderr);
    return false;
  }
  // GDK ends the process at once when the X server goes; the handler lets
  // the last saves land first.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    watched_host = this;
    XSetIOErrorHandler(on_display_io_error);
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
    give_up(n, "The game's page stopped working again and again: its web engine process ended.");
    return;
  }
  n.reloads.push_back(now);
  load_start(n);
}

// The first page drew, or stayed blank for its renderer's whole bound: the
// renderer is remembered, or the game starts again on the next one down once
// this window has closed as every close does (the page's flush and its last
// saves included).
void GtkHost::on_first_paint(Native& n, bool drawn) {
  try {
    if (drawn) {
      remember_renderer(renderer_);
      return;
    }
    if (n.gone) return;
    if (!step_down_renderer(renderer_)) {
      std::fprintf(stderr, "vantorel: the page has drawn nothing with the %s renderer\n",
                   std::string(renderer_name(renderer_.choice.renderer)).c_str());
      return;
    }
    std::fprintf(stderr,
                 "vantorel: the page has drawn nothing with the %s renderer; starting again with the next\n",
                 std::string(renderer_name(renderer_.choice.renderer)).c_str());
    ask_for_restart();
    begin_close(*n.window);
  } catch (...) {
    // nothing leaves a GLib callback
  }
}

void GtkHost::give_up(Native& n, const char* what) {
  if (gave_up_) return;
  std::fputs("vantorel: the web engine keeps stopping; the game ends\n", stderr);
  gave_up_ = true;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(n.toplevel), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", what);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "Your progress saved so far is kept. Start the game again.");
  gtk_window_set_title(GTK_WINDOW(dialog), n.window->options().title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_gave_up_read), &n);
  gtk_widget_show_all(dialog);
}

// Loads the game's address and watches that load until its commit.
void GtkHost::load_start(Native& n) {
  n.start_pending = true;
  set_start_timer(n, kStartCommitBoundS * 1000, on_start_overdue);
  if (const auto& gate = n.window->options().page_gate) gate->shut();
  webkit_web_view_load_uri(n.view, n.window->options().url.c_str());
}

// Replaces the pending pause or watchdog; none when `fn` is null.
void GtkHost::set_start_timer(Native& n, guint milliseconds, GSourceFunc fn) {
  if (n.start_timer != 0) g_source_remove(n.start_timer);
  n.start_timer = fn != nullptr ? g_timeout_add(milliseconds, fn, &n) : 0;
}

void GtkHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (const auto& gate = n.window->options().page_gate) gate->open();
  if (n.gone) return;
  try {
    // A close that came before the page had loaded waits for the load.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
      n.host->page_loading(*n.window, event == WEBKIT_LOAD_STARTED);
  } catch (...) {
  }
  if (event != WEBKIT_LOAD_COMMITTED || !n.start_pending) return;
  n.start_pending = false;
  n.start_retries = 0;
  set_start_timer(n, 0, nullptr);
}

// A load of the game's address that ends before its commit, failed or
// cancelled without the launcher asking (WebKitGTK drops a load whose switch
// to an isolated web process overtakes the first process's word that the
// load began; the content server's page gate keeps that from happening, but
// not every other way a load can be dropped): nothing would load after it,
// and the window would stay black for good.
gboolean GtkHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (const auto& gate = n.window->options().page_gate) gate->open();
  if (!n.start_pending || n.gone) return FALSE;
  // No error page either: it would commit in the game's place.
  const guint pause = kStartRetryPauseMs << std::min(n.start_retries, 8);
  set_start_timer(n, pause, on_start_retry);
  return TRUE;
}

gboolean GtkHost::on_start_retry(gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.start_timer = 0;
  if (n.gone || !n.start_pending) return G_SOURCE_REMOVE;
  try {
    // A load already under way (one that replaced the dropped one) has its
    // own watchdog.
    if (webkit_web_view_is_loading(n.view)) {
      set_start_timer(n, kStartCommitBoundS * 1000, on_start_overdue);
    } else if (n.start_retries >= kStartRetries) {
      n.host->give_up(n, "The game's page could not be loaded: its web engine did not show it.");
    } else {
      ++n.start_retries;
      load_start(n);
    }
  } catch (...) {
    // nothing leaves a GLib callback
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkHost::on_start_overdue(gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.start_timer = 0;
  if (n.gone || !n.start_pending) return G_SOURCE_REMOVE;
  try {
    if (n.start_retries >= kStartRetries) {
      n.host->give_up(n, "The game's page could not be loaded: its web engine did not show it.");
    } else {
      ++n.start_retries;
      load_start(n);  // replaces the load that hangs
    }
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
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

bool GtkHost::do_toggle_fullscreen(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return false;
  // The window manager answers later; keeping the request as the state lets a
  // second toggle right after the first go the other way. Full screen covers
  // the monitor the window is on.
  if (n->fullscreen) {
    n->left_fullscreen_on = workarea_of(n->toplevel);
    gtk_window_unfullscreen(GTK_WINDOW(n->toplevel));
  } else {
    n->left_fullscreen_on.reset();
    n->move_after_fullscreen.reset();
    release_size(*n);
    gtk_window_fullscreen(GTK_WINDOW(n->toplevel));
  }
  n->fullscreen = !n->fullscreen;
  return true;
}

bool GtkHost::do_resize(Window& window, int width, int height) {
  Native* n = live(window);
  if (n == nullptr) return false;
  // A Wayland compositor gives a window leaving full screen a size of its
  // own choosing (weston: the whole work area), and GTK's client-side
  // decorations can take a size asked for during the change with their
  // shadows counted in (weston: 580 x 480 for 560 x 460): the size is asked
  // for again once the window has left full screen (on_window_state) and
  // once more while it has not taken it (on_settled).
  n->small_size = std::make_pair(width, height);
  n->size_asks = 0;
  n->settling = true;
  gtk_window_resize(GTK_WINDOW(n->toplevel), width, height);
  settle_later(*n);
  return true;
}

bool GtkHost::do_move(Window& window, int x, int y) {
  Native* n = live(window);
  if (n == nullptr) return false;
  // From the top left of the work area of the window's monitor, so that the
  // window stays on the monitor the player is playing on.
  GdkRectangle area = n->left_fullscreen_on.value_or(workarea_of(n->toplevel));
  if (n->left_fullscreen_on) {
    GdkWindow* surface = gtk_widget_get_window(n->toplevel);
    if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      n->move_after_fullscreen = std::make_pair(area, std::make_pair(x, y));
    } else {
      area = workarea_at(n->toplevel, area);
    }
  }
  n->left_fullscreen_on.reset();
  n->placed_at = std::make_pair(area.x + x, area.y + y);
  gtk_window_move(GTK_WINDOW(n->toplevel), area.x + x, area.y + y);
  return true;
}

// GTK on X11 counts a monitor that has a full-screen window on it as all
// work area, panels and all, until the window manager says that the window
// has left full screen: a move made before is made again then, from the
// work area of the monitor that the window was full screen on. Made again
// also where that has not changed: a window manager that took the first
// while the window still had no frame (openbox) can put it a few pixels off.
void GtkHost::place_after_fullscreen(Native& n) {
  if (!n.move_after_fullscreen) return;
  const auto [was, offset] = *n.move_after_fullscreen;
  n.move_after_fullscreen.reset();
  if (n.fullscreen) return;
  const GdkRectangle area = workarea_at(n.toplevel, was);
  n.placed_at = std::make_pair(area.x + offset.first, area.y + offset.second);
  gtk_window_move(GTK_WINDOW(n.toplevel), n.placed_at->first, n.placed_at->second);
}

// Before full screen. GTK writes the new hints at its next layout, after the
// request for full screen has gone out, so they are cleared on the window at
// once.
void GtkHost::release_size(Native& n) {
  stop_settling(n);
  n.small_size.reset();
  n.placed_at.reset();
  if (!n.fixed) return;
  n.fixed = false;
  gtk_window_set_resizable(GTK_WINDOW(n.toplevel), n.window->options().resizable);
  if (GdkWindow* surface = gtk_widget_get_window(n.toplevel)) {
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
void GtkHost::map_again(Native& n) {
  if (!n.small_size || n.fixed || !gtk_widget_get_visible(n.toplevel) || n.host->is_closing(*n.window))
    return;
  n.fixed = true;
  GtkWindow* toplevel = GTK_WINDOW(n.toplevel);
  // GTK fixes a window that is not resizable at its default size.
  gtk_window_set_default_size(toplevel, n.small_size->first, n.small_size->second);
  gtk_window_set_resizable(toplevel, FALSE);
  gtk_widget_hide(n.toplevel);
  // GDK on Wayland maps again as maximised a window that the compositor had
  // maximised to tile it.
  gtk_window_unmaximize(toplevel);
  gtk_window_resize(toplevel, n.small_size->first, n.small_size->second);
  if (n.placed_at) gtk_window_move(toplevel, n.placed_at->first, n.placed_at->second);
  gtk_widget_show(n.toplevel);
  // GDK on Wayland shows it at the size that it had before it was
  // maximised (the full screen's): once floating, it takes its own.
  gtk_window_resize(toplevel, n.small_size->first, n.small_size->second);
  gtk_window_present(toplevel);
  gtk_widget_grab_focus(GTK_WIDGET(n.view));
  // GDK gives a Wayland window a new surface on the way, and tells nothing
  // of the hide and show that it made.
  try {
    n.host->window_mapped_anew(*n.window);
  } catch (...) {
  }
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

std::optional<bool> GtkHost::do_ask_to_end_unresponsive_copy(const std::string& title) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("vantorel: the game is already running but does not respond\n", stderr);
    return std::nullopt;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", "The game is already running but does not respond");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "End the running game to start it again. It is asked to save and close first; "
      "what it has not saved may be lost.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_End the running game",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();  // off the screen before the game's window
  return response == GTK_RESPONSE_ACCEPT;
}

std::string GtkHost::bridge_post_expression() const {
  // In the bridge's world, bound once at document start.
  return std::string("(function (h) { return h.postMessage.bind(h); })(window.webkit.messageHandlers.") +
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
  set_start_timer(n, 0, nullptr);
  stop_settling(n);
  GtkHost& host = *n.host;
  host.notify_destroyed(*n.window);
  if (--host.shown_ == 0) gtk_main_quit();
}

gboolean GtkHost::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  // Shown and not minimised. (GTK on Wayland never learns of a minimised
  // window; the compositor's inhibitor then counts only while it is seen.)
  if (event->changed_mask & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) {
    try {
      n.host->window_shown(*n.window, (event->new_window_state &
                                       (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0);
    } catch (...) {
    }
  }
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    n.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (!n.fullscreen && n.settling) {
      gtk_window_resize(GTK_WINDOW(n.toplevel), n.small_size->first, n.small_size->second);
      settle_later(n);
    }
    place_after_fullscreen(n);
  }
  return FALSE;
}

gboolean GtkHost::on_configure(GtkWidget*, GdkEventConfigure*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  // Each answer of the window manager starts the wait again: the window is
  // looked at once they have stopped coming.
  if (!n.gone && !n.fullscreen && n.settling) settle_later(n);
  return FALSE;
}

void GtkHost::settle_later(Native& n) {
  if (n.settle_check != 0) g_source_remove(n.settle_check);
  n.settle_check = g_timeout_add(kSizeSettleMs, on_settled, &n);
}

void GtkHost::stop_settling(Native& n) {
  if (n.settle_check != 0) g_source_remove(n.settle_check);
  n.settle_check = 0;
  n.settling = false;
}

// The small window once the window manager's answers have stopped coming:
// a size not taken is asked for again a few times; a window that a tiling
// window manager keeps tiled, or at a size of its own, is fixed at the
// page's size and mapped anew; a place that the window manager gave back
// from before full screen is put right. From then on the window is the
// player's.
gboolean GtkHost::on_settled(gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.settle_check = 0;
  if (n.gone || n.fullscreen || !n.settling) return G_SOURCE_REMOVE;
  const auto [want_width, want_height] = *n.small_size;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(n.toplevel), &width, &height);
  const bool taken = width == want_width && height == want_height;
  // An X window manager that tiles gives the window the tile's size; a
  // Wayland one (sway) leaves it its size but says that the window is tiled,
  // or maximised to a client that takes no word of tiles (GTK 3).
  GdkWindow* surface = gtk_widget_get_window(n.toplevel);
  const bool tiled = surface != nullptr && (gdk_window_get_state(surface) &
                                            (GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_MAXIMIZED)) != 0;
  if (!taken && !tiled && n.size_asks < kSizeAsks) {
    ++n.size_asks;
    gtk_window_resize(GTK_WINDOW(n.toplevel), want_width, want_height);
    settle_later(n);  // a window manager that refuses may not answer at all
    return G_SOURCE_REMOVE;
  }
  n.settling = false;
  if (!taken || tiled) {
    map_again(n);
    return G_SOURCE_REMOVE;
  }
  // A window manager that restores the window's place from before full
  // screen after it has taken the move (openbox, on a busy machine) has the
  // last word but for this one. (A Wayland compositor places the window
  // itself; GTK makes nothing of the move there.)
  if (n.placed_at && GDK_IS_X11_WINDOW(surface)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(n.toplevel), &x, &y);
    if (x != n.placed_at->first || y != n.placed_at->second)
      gtk_window_move(GTK_WINDOW(n.toplevel), n.placed_at->first, n.placed_at->second);
  }
  return G_SOURCE_REMOVE;
}

// The page's screen wake lock (navigator.wakeLock.request('screen')) asks
// the engine for the permission, and without an answer WebKit grants it
// only inside a click or key press: a game asks at its start or when play
// begins. The game's own page has it; the engine lets go of it by itself
// when the page is hidden, and the launcher keeps the screen awake anyway
// while the game is in front.
gboolean GtkHost::on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer native) {
  const Native& n = *static_cast<Native*>(native);
  if (std::string_view(webkit_permission_state_query_get_name(query)) != "screen-wake-lock") return FALSE;
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  gchar* text = origin != nullptr ? webkit_security_origin_to_string(origin) : nullptr;
  bool own = false;
  try {
    own = text != nullptr && origin_of(text) == n.window->origin();
  } catch (...) {
  }
  g_free(text);
  webkit_permission_state_query_finish(
      query, own ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_PROMPT);
  return TRUE;
}

NativeWindow GtkHost::do_native_window(Window& window) {
  NativeWindow native;
  Native* n = live(window);
  GdkWindow* surface = n != nullptr ? gtk_widget_get_window(n->toplevel) : nullptr;
  if (surface == nullptr) return native;
  if (GDK_IS_X11_WINDOW(surface)) {
    native.x11_window = gdk_x11_window_get_xid(surface);
  } else if (GDK_IS_WAYLAND_WINDOW(surface)) {
    native.wl_display = gdk_wayland_display_get_wl_display(gdk_window_get_display(surface));
    native.wl_surface = gdk_wayland_window_get_wl_surface(surface);
  }
  return native;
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
      // Only the game's own origin is shown in the window: a page elsewhere
      // goes to the player's browser, any other address (a user part, data:)
      // nowhere.
      const PageAt at = n.host->page_at(n, uri);
      if (at == PageAt::own) return FALSE;
      if (at == PageAt::web) open_in_browser(uri);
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

int GtkHost::on_display_io_error(Display*) {
  std::fputs("vantorel: the display has gone; the game ends once its saves are written\n", stderr);
  if (watched_host != nullptr) watched_host->display_lost();
  std::_Exit(EXIT_FAILURE);
}

void GtkHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && n.host->is_closing(*n.window)) {
    // The game is closing: no page comes back inside the close, and the
    // window goes, as nothing more can come from its page (what the page
    // handed over is written all the same).
    std::fputs("vantorel: the web engine stopped while the game was closing\n", stderr);
    g_idle_add(
        [](gpointer data) -> gboolean {
          Native& closing = *static_cast<Native*>(data);
          if (!closing.gone) gtk_widget_destroy(closing.toplevel);
          return G_SOURCE_REMOVE;
        },
        &n);
    return;
  }
  // Say why, as the engine tells it, then bring the page back.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      std::fputs("vantorel: the web engine stopped (it crashed); the page is loaded again\n", stderr);
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      std::fputs("vantorel: the web engine stopped (out of memory); the page is loaded again\n", stderr);
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      // The player chose to reload a page that did not answer: never counted
      // as a crash, so a game that hangs now and then is never ended for it.
      end_hang(n);
      if (n.reload_after_stop && !n.gone) {
        n.reload_after_stop = false;
        webkit_web_view_load_uri(n.view, n.window->options().url.c_str());
      }
      return;
    default:
      return;
  }
  end_hang(n);
  try {
    n.host->reload_page(n);
  } catch (...) {
    // nothing leaves a GLib callback
  }
}

// WebKit tells whether the page's web process answers. Unanswered, the page
// runs on; only once that has lasted kHangAskAfterS is the player asked. An
// answer ends the hang, and takes the question away if it is shown.
void GtkHost::on_responsiveness(GObject* view, GParamSpec*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (n.gone) return;
  if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view))) {
    end_hang(n);
  } else if (n.hang_timer == 0 && n.hang_question == nullptr) {
    n.hang_timer = g_timeout_add_seconds(kHangAskAfterS, on_hang_long, &n);
  }
}

void GtkHost::end_hang(Native& n) {
  if (n.hang_timer != 0) g_source_remove(n.hang_timer);
  n.hang_timer = 0;
  if (n.hang_question != nullptr) gtk_widget_destroy(n.hang_question);  // sets it to null
}

gboolean GtkHost::on_hang_long(gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.hang_timer = 0;
  // A closing window, already off the screen, asks nothing.
  if (n.gone || !gtk_widget_get_visible(n.toplevel) || webkit_web_view_get_is_web_process_responsive(n.view))
    return G_SOURCE_REMOVE;
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(n.toplevel), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_NONE, "%s", "The game's page is not responding");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "It may be busy and answer soon. Wait for it, or reload the page? Your progress saved so far is kept.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Wait", kWait, "_Reload", kReload, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kWait);
  gtk_window_set_title(GTK_WINDOW(dialog), n.window->options().title.c_str());
  // The keys stay with the game: one pressed in play never answers it.
  gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
  n.hang_question = dialog;
  g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &n.hang_question);
  g_signal_connect(dialog, "response", G_CALLBACK(on_hang_answer), &n);
  gtk_widget_show_all(dialog);
  return G_SOURCE_REMOVE;
}

void GtkHost::on_hang_answer(GtkDialog* dialog, gint answer, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (n.gone || webkit_web_view_get_is_web_process_responsive(n.view)) return;
  if (answer == kReload) {
    // Its process is busy, and a load would wait behind it: ended instead,
    // the page then loads in a new one.
    n.reload_after_stop = true;
    webkit_web_view_terminate_web_process(n.view);
  } else if (n.hang_timer == 0) {
    n.hang_timer = g_timeout_add_seconds(kHangAskAfterS, on_hang_long, &n);  // Wait, or closed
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

// Developer mode: a renderer other than the default is named in the page's
// console too, where a game developer looks first.
void GtkHost::add_renderer_note(WebKitUserContentManager* content, const std::string& note) {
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

void GtkHost::on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  g_free(text);
}

// Developer mode names every load of the page that failed, whatever asked for
// it (fetch, XHR, a style sheet's url(), a media source, a worker): the
// engine sees them all, where the page's script sees only some.
void GtkHost::on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                       gpointer) {
  g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), nullptr);
  g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), nullptr);
}

void GtkHost::on_resource_finished(WebKitWebResource* resource, gpointer) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  if (status < 400) return;
  std::fprintf(stderr, "failed to load: %s (status %u)\n", webkit_web_resource_get_uri(resource), status);
  std::fflush(stderr);
}

void GtkHost::on_resource_failed(WebKitWebResource* resource, GError* error, gpointer) {
  // Loads the page itself gave up on (a navigation away, an aborted fetch)
  // are no failures.
  if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return;
  std::fprintf(stderr, "failed to load: %s (%s)\n", webkit_web_resource_get_uri(resource),
               error != nullptr ? error->message : "failed");
  std::fflush(stderr);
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
