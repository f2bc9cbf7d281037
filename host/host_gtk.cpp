// The web-view host on Linux: GTK 3 windows with a WebKitGTK (4.1 API) view.

#include <gdk/gdkwayland.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Last: it brings Xlib's macros.
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/program_file.h"
#include "content_server/page_gate.h"
#include "content_server/server.h"
#include "host/browser_gate.h"
#include "host/developer_mode_gtk.h"
#include "host/display_watch_gtk.h"
#include "host/downloads_gtk.h"
#include "host/first_paint_gtk.h"
#include "host/game_icon.h"
#include "host/host.h"
#include "host/languages.h"
#include "host/page_keeper.h"
#include "host/renderer.h"
#include "host/script_dialog_gtk.h"
#include "host/window_geometry_gtk.h"
#include "json/json_writer.h"
#include "product.h"
#include "session/session.h"

namespace vtl {
namespace {

constexpr char kHandlerName[] = "vantorel";
// The script world of the bridge's sender and its message handler: page
// scripts run in the page's own world and cannot reach either.
constexpr char kBridgeWorld[] = "vantorel-bridge";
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
// The player's languages from the locale's environment, as a browser takes
// them (languages.h): WebKitGTK's own default passes the locale's name on,
// "C" or "C.UTF-8" among them, which is no language tag.
void set_player_languages(WebKitWebContext* context) {
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  const char* list = g_getenv("LANGUAGE");
  const std::vector<std::string> tags = browser_languages(list != nullptr ? list : "", locale);
  std::vector<const gchar*> names;
  for (const std::string& tag : tags) names.push_back(tag.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, names.data());
}
// navigator.storage (estimate, persist, persisted), which browsers give a
// secure page such as the game's: WebKit has it, but WebKitGTK leaves it
// off unless asked, and names it only among its features.
void enable_storage_api(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "StorageAPI" || id == "StorageAPIEstimate")
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}
// The hang question's buttons (page_keeper.h).
enum HangAnswer { kWait = 1, kReload = 2 };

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
  LoopEnd do_run(const std::filesystem::path& profile_dir, bool private_mode) override;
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
    bool gone = false;  // destroyed
    // The window whose page opened this one (window.open, a link with a
    // target of its own), of the same origin; null for the game's window.
    Native* opener = nullptr;
    // The window's size and place (window_geometry_gtk.cpp).
    WindowGeometry geometry;
    // Whether the first page drew, for the renderer choice.
    std::unique_ptr<FirstPaintWatch> first_paint;
    // Keeping the page alive (page_keeper.h): the question about a page that
    // does not answer, while it is shown; whether the player chose Reload (the
    // page loads once its process has ended); the keeper, and its two timers
    // (0 for none): the start's (a retry's pause, or the watchdog of the load
    // of the game's address) and the hang's.
    GtkWidget* hang_question = nullptr;
    bool reload_after_stop = false;
    PageKeeper keeper{[] { return std::chrono::milliseconds(g_get_monotonic_time() / 1000); }};
    // Which navigations elsewhere open the player's browser: one for each
    // press of the player's in the view.
    BrowserGate browser{true};
    guint start_timer = 0;
    guint hang_timer = 0;
  };

  Native* native(const Window& window);
  Native* live(const Window& window);  // null unless shown and not destroyed
  void realize(Native& n);
  PageAt page_at(const Native& n, const char* uri) const;
  bool is_foreign(const Native& n, const char* uri) const;
  // A web address of the window's own origin.
  bool is_own_page(const Native& n, const char* uri) const;

  static gboolean on_wake(gpointer host);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer native);
  static gboolean on_destroyed_outside(GtkWidget*, GdkEvent*, gpointer native);
  void connect_toplevel(Native& n);
  static void on_destroy(GtkWidget*, gpointer native);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer native);
  static gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer native);
  static void on_script_done(GObject* view, GAsyncResult* result, gpointer native);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer native);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer native);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer native);
  static gboolean on_press(GtkWidget*, GdkEvent* event, gpointer native);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer native);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer native);
  static int on_display_io_error(Display*);
  void compositor_gone();
  static void on_gave_up_read(GtkDialog* dialog, gint, gpointer native);
  static void on_responsiveness(GObject* view, GParamSpec*, gpointer native);
  static void on_hang_answer(GtkDialog* dialog, gint answer, gpointer native);
  template <typename Event>
  static void feed(Native& n, Event&& event);
  static void act(Native& n, const PageKeeper::Actions& actions);
  static void arm(Native& n, PageKeeper::Timer timer, std::chrono::milliseconds after);
  static void disarm(Native& n, PageKeeper::Timer timer);
  static gboolean on_start_timer(gpointer native);
  static gboolean on_hang_timer(gpointer native);
  static void ask_about_hang(Native& n);
  void on_first_paint(Native& n, bool drawn);
  void open_own_page(Native& opener, const char* uri);
  static void on_page_close(WebKitWebView*, gpointer native);
  void give_up(Native& n, const PageKeeper::Message& message);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer native);
  static void paint_black(GtkWidget* toplevel, WebKitWebView* view);
  static void paint_view(WebKitWebView* view, bool committed);
  static void load_page(Native& n);

  std::map<int, std::unique_ptr<Native>> natives_;  // GUI thread only
  WebKitWebContext* context_ = nullptr;
  bool running_ = false;
  bool gave_up_ = false;  // a window's page kept failing; the loop ends as failed
  int shown_ = 0;         // windows shown and not yet destroyed

  Native* opening_ = nullptr;  // the opener of the window being made, while open_own_page makes it
  std::unique_ptr<WaylandDisplayWatch> display_watch_;  // on Wayland, from the loop's start
  bool display_gone_ = false;                           // the compositor has gone
  RendererStart renderer_;                              // settled as the loop starts
  // The first page drew nothing: the loop ends for a start on this renderer, on trial.
  std::optional<Renderer> start_again_;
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

// GDK names the program on its windows' leader (WM_COMMAND) by the name it
// was given, the application id, which is no command: an X session manager
// that starts its windows' programs again, as the older ones do for the
// windows of programs that are not its clients, would run that. The
// program's own file instead.
void name_the_program(GdkDisplay* display) {
  const std::string program = program_file().string();
  GdkWindow* leader = gdk_display_get_default_group(display);
  if (program.empty() || leader == nullptr) return;
  char* argv[] = {const_cast<char*>(program.c_str())};
  XSetCommand(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(leader), argv, 1);
}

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
  return guarded(PageAt::neither, [&] { return vtl::page_at(uri, n.window->origin()); });
}

bool GtkHost::is_own_page(const Native& n, const char* uri) const {
  return page_at(n, uri) == PageAt::own;
}

bool GtkHost::is_foreign(const Native& n, const char* uri) const {
  // Only web addresses elsewhere; about:, data: and blob: frames stay with the page.
  return page_at(n, uri) == PageAt::web;
}

bool GtkHost::do_create(Window& window) {
  auto n = std::make_unique<Native>();
  n->host = this;
  n->window = &window;
  n->opener = opening_;
  n->geometry.fullscreen = window.options().fullscreen;
  n->geometry.resizable = window.options().resizable;
  Native* const raw = n.get();
  n->geometry.closing = [raw] { return raw->host->is_closing(*raw->window); };
  n->geometry.mapped_anew = [raw] { guarded([raw] { raw->host->window_mapped_anew(*raw->window); }); };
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
  // The game's own pages may open windows of their own as a game's script
  // asks (on_decide_policy); other origins only from the player's click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  enable_storage_api(settings);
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
  // Before the engine's own handlers: the press reaches the page after.
  for (const char* press : {"button-press-event", "key-press-event", "touch-event"})
    g_signal_connect(view, press, G_CALLBACK(on_press), &n);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &n);
  // The renderer is judged by the game's window alone.
  if (n.opener == nullptr) {
    n.first_paint = std::make_unique<FirstPaintWatch>(n.view, renderer_.choice.renderer,
                                                      [this, &n](bool drawn) { on_first_paint(n, drawn); });
  }
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), &n);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &n);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &n);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission), &n);
  title_script_dialogs(n.view, o.title);
  if (kReleaseBuild && !developer_mode())
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  if (developer_mode()) add_developer_tools(n.view);

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  n.toplevel = toplevel;
  gtk_window_set_title(GTK_WINDOW(toplevel), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(toplevel), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(toplevel), o.resizable);
  gtk_container_add(GTK_CONTAINER(toplevel), view);
  connect_toplevel(n);
  g_signal_connect(toplevel, "window-state-event", G_CALLBACK(on_window_state), &n);
  n.geometry.toplevel = toplevel;
  n.geometry.view = view;
  watch_geometry(n.geometry);
  // Full screen must be asked for before the window is first shown.
  if (n.geometry.fullscreen) gtk_window_fullscreen(GTK_WINDOW(toplevel));
  paint_black(toplevel, n.view);

  page_loading(*n.window, true);
  feed(n, [](PageKeeper& keeper) { return keeper.load_asked(); });
  gtk_widget_show_all(toplevel);
  gtk_widget_grab_focus(view);  // the page takes keys from the start
  ++shown_;
}

Host::LoopEnd GtkHost::do_run(const std::filesystem::path& profile_dir, bool private_mode) {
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
    return LoopEnd::failed;
  }
  // GDK ends the process at once when the X server goes; the handler lets
  // the last saves land first.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    watched_host = this;
    XSetIOErrorHandler(on_display_io_error);
    name_the_program(gdk_display_get_default());
  }
  // On Wayland it would end the process with status 1 when the compositor
  // goes: the watch takes the connection's end first, and the game closes.
  display_watch_ =
      std::make_unique<WaylandDisplayWatch>(gdk_display_get_default(), [this] { compositor_gone(); });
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
  watch_downloads(context_,
                  natives_.empty() ? std::string() : natives_.begin()->second->window->options().title);
  set_player_languages(context_);

  running_ = true;
  for (auto& [id, n] : natives_) {
    if (!n->gone && n->toplevel == nullptr) realize(*n);
  }
  if (shown_ > 0) gtk_main();
  running_ = false;
  if (start_again_) {
    take_back_renderer_variables(renderer_, start_again_);
    return LoopEnd::start_again;
  }
  return gave_up_ ? LoopEnd::failed : LoopEnd::closed;
}

// Black behind the page until its first frame and while the window changes
// size or state, instead of GTK's light grey, so that a dark game never
// flashes light: the window's own background, and the view's until the game's
// page has committed (the renderers without accelerated compositing paint the
// engine's empty start page in it).
void GtkHost::paint_black(GtkWidget* toplevel, WebKitWebView* view) {
  paint_view(view, false);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// From the commit of the game's page on, white behind a page that sets no
// background, as a browser shows it. The page's process paints with it only
// from its first frame of the page, which has the page's own background, so
// a dark game shows no white on the way. Black again for a load of it anew
// (a crash's).
void GtkHost::paint_view(WebKitWebView* view, bool committed) {
  const GdkRGBA black{0.0, 0.0, 0.0, 1.0};
  const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(view, committed ? &white : &black);
}

// The first page drew, or its frames never reached the window: the renderer
// is remembered, or the game starts again on the next one down, on trial,
// once this window has closed as every close does (the page's flush and its
// last saves included).
void GtkHost::on_first_paint(Native& n, bool drawn) {
  guarded([&] {
    if (drawn) {
      remember_renderer(renderer_);
      return;
    }
    if (n.gone) return;
    const std::optional<Renderer> below = step_down_renderer(renderer_);
    if (!below) {
      std::fprintf(stderr, "vantorel: the page has drawn nothing with the %s renderer\n",
                   std::string(renderer_name(renderer_.choice.renderer)).c_str());
      return;
    }
    std::fprintf(stderr,
                 "vantorel: the page has drawn nothing with the %s renderer; starting again with the next\n",
                 std::string(renderer_name(renderer_.choice.renderer)).c_str());
    start_again_ = below;
    begin_close(*n.window);
  });
}

void GtkHost::give_up(Native& n, const PageKeeper::Message& message) {
  if (gave_up_) return;
  std::fputs("vantorel: the web engine keeps stopping; the game ends\n", stderr);
  gave_up_ = true;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(n.toplevel), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", std::string(message.headline).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(message.advice).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), n.window->options().title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_gave_up_read), &n);
  gtk_widget_show_all(dialog);
}

// Feeds the window's keeper one event of its page and does what it answers;
// the window's close first, once it has begun (the host tells it when asked).
template <typename Event>
void GtkHost::feed(Native& n, Event&& event) {
  if (n.gone) return;
  try {
    if (!n.keeper.closing() && n.host->is_closing(*n.window)) act(n, n.keeper.close_begun());
    act(n, event(n.keeper));
  } catch (...) {
    // nothing leaves a GLib callback
  }
}

// The game's page loaded anew, in black until it commits, as at the start, so
// that a dark game shows no white while it comes back.
void GtkHost::load_page(Native& n) {
  if (const auto& gate = n.window->options().page_gate) gate->shut();
  paint_view(n.view, false);
  webkit_web_view_load_uri(n.view, n.window->options().url.c_str());
}

void GtkHost::act(Native& n, const PageKeeper::Actions& actions) {
  using Kind = PageKeeper::Action::Kind;
  for (const PageKeeper::Action& action : actions) {
    if (n.gone) return;
    switch (action.kind) {
      case Kind::load:
        load_page(n);
        break;
      case Kind::arm:
        arm(n, action.timer, action.after);
        break;
      case Kind::disarm:
        disarm(n, action.timer);
        break;
      case Kind::ask:
        ask_about_hang(n);
        break;
      case Kind::close_question:
        if (n.hang_question != nullptr) gtk_widget_destroy(n.hang_question);  // sets it to null
        break;
      case Kind::reload:
        // Its process is busy, and a load would wait behind it: ended instead,
        // the page then loads in a new one (on_web_process_terminated).
        n.reload_after_stop = true;
        webkit_web_view_terminate_web_process(n.view);
        break;
      case Kind::give_up:
        n.host->give_up(n, action.why == PageKeeper::GiveUp::never_shown ? PageKeeper::kNeverShown
                                                                         : PageKeeper::kKeptEnding);
        break;
      case Kind::end_window:
        // Nothing more can come from its page (what the page handed over is
        // written all the same): the window goes, once out of the signal.
        std::fputs("vantorel: the web engine stopped while the game was closing\n", stderr);
        g_idle_add(
            [](gpointer data) -> gboolean {
              Native& closing = *static_cast<Native*>(data);
              if (!closing.gone) gtk_widget_destroy(closing.toplevel);
              return G_SOURCE_REMOVE;
            },
            &n);
        break;
    }
  }
}

// Replaces the timer's pending source.
void GtkHost::arm(Native& n, PageKeeper::Timer timer, std::chrono::milliseconds after) {
  disarm(n, timer);
  const bool start = timer == PageKeeper::Timer::start;
  (start ? n.start_timer : n.hang_timer) =
      g_timeout_add(static_cast<guint>(after.count()), start ? on_start_timer : on_hang_timer, &n);
}

void GtkHost::disarm(Native& n, PageKeeper::Timer timer) {
  guint& source = timer == PageKeeper::Timer::start ? n.start_timer : n.hang_timer;
  if (source != 0) g_source_remove(source);
  source = 0;
}

gboolean GtkHost::on_start_timer(gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.start_timer = 0;
  // A load under way at the end of a retry's pause (one that replaced the
  // dropped one) is watched instead of made again.
  feed(n, [&n](PageKeeper& keeper) {
    return keeper.timer_fired(PageKeeper::Timer::start, webkit_web_view_is_loading(n.view));
  });
  return G_SOURCE_REMOVE;
}

gboolean GtkHost::on_hang_timer(gpointer native) {
  Native& n = *static_cast<Native*>(native);
  n.hang_timer = 0;
  feed(n, [](PageKeeper& keeper) { return keeper.timer_fired(PageKeeper::Timer::hang); });
  return G_SOURCE_REMOVE;
}

// The load of the game's address shows the page at its commit.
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
  if (event == WEBKIT_LOAD_COMMITTED) {
    paint_view(n.view, true);
    feed(n, [](PageKeeper& keeper) { return keeper.load_shown(); });
  }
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
  if (n.gone || !n.keeper.watching_load()) return FALSE;
  // No error page either: it would commit in the game's place.
  feed(n, [](PageKeeper& keeper) { return keeper.load_failed(); });
  return TRUE;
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
  return n->geometry.fullscreen;
}

bool GtkHost::do_toggle_fullscreen(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return false;
  vtl::toggle_fullscreen(n->geometry);
  return true;
}

bool GtkHost::do_resize(Window& window, int width, int height) {
  Native* n = live(window);
  if (n == nullptr) return false;
  resize_window(n->geometry, width, height);
  return true;
}

bool GtkHost::do_move(Window& window, int x, int y) {
  Native* n = live(window);
  if (n == nullptr) return false;
  move_window(n->geometry, x, y);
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
  n.geometry.toplevel = holder;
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
  disarm(n, PageKeeper::Timer::start);
  disarm(n, PageKeeper::Timer::hang);
  stop_settling(n.geometry);
  GtkHost& host = *n.host;
  host.notify_destroyed(*n.window);
  if (--host.shown_ > 0) return;
  // GTK's loop ends with a round trip to the compositor, which would wait
  // for ever on the quiet line: the program ends as on the X server's end.
  if (host.display_gone_) host.display_lost();
  gtk_main_quit();
}

gboolean GtkHost::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  // Shown and not minimised. (GTK on Wayland never learns of a minimised
  // window; the compositor's inhibitor then counts only while it is seen.)
  if (event->changed_mask & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) {
    guarded([&] {
      n.host->window_shown(*n.window, (event->new_window_state &
                                       (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0);
    });
  }
  // Full screen is the geometry's, which watches the same events.
  return FALSE;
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
  const bool own = guarded(false, [&] { return text != nullptr && origin_of(text) == n.window->origin(); });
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
  Native& n = *static_cast<Native*>(native);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // The player followed a link elsewhere: the browser, once for each
      // press. Frames loading on their own are left alone; a top-level page
      // elsewhere that the player did not ask for is stopped at its response.
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (webkit_navigation_action_is_user_gesture(action) && n.host->is_foreign(n, uri)) {
        if (n.browser.may_open(true)) open_in_browser(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A page of the game's own in a window of its own (on_create).
      if (n.host->is_own_page(n, uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      if (n.host->is_foreign(n, uri) && n.browser.may_open(webkit_navigation_action_is_user_gesture(action)))
        open_in_browser(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A script or a frame sent the game's window elsewhere: neither the
      // window nor the browser goes there.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // Only the game's own origin is shown in the window. A page elsewhere
      // that comes to its answer was not the player's ask (that opened the
      // browser at its navigation), nor is any other address (a user part,
      // data:): none is shown, none opened.
      if (n.host->page_at(n, uri) == PageAt::own) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkHost::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (n.gone || n.host->is_closing(*n.window)) return nullptr;
  if (n.host->is_own_page(n, uri)) {
    // A window of its own, not one the engine relates to the opener: the
    // engine would give a related view its opener's scripts and message
    // handler, and the bridge could then not tell the two pages apart. So
    // the page gets no handle on it (window.open answers null), as with
    // "noopener".
    n.host->open_own_page(n, uri);
    return nullptr;
  }
  if (n.host->is_foreign(n, uri) && n.browser.may_open(webkit_navigation_action_is_user_gesture(action)))
    open_in_browser(uri);
  return nullptr;
}

// A window of the host's list for a page of the game's own that a page
// opened (Host::open_page_window): its page's window.close() closes it as
// the player's close does.
void GtkHost::open_own_page(Native& opener, const char* uri) {
  guarded([&] {
    opening_ = &opener;
    Window* window = open_page_window(*opener.window, uri);
    opening_ = nullptr;
    Native* made = window != nullptr ? live(*window) : nullptr;
    if (made == nullptr) return;
    g_signal_connect(made->view, "close", G_CALLBACK(on_page_close), made);
  });
}

void GtkHost::on_page_close(WebKitWebView*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (!n.gone) guarded([&] { n.host->begin_close(*n.window); });
}

// A touch counts once, at its start.
gboolean GtkHost::on_press(GtkWidget*, GdkEvent* event, gpointer native) {
  if (event->type != GDK_TOUCH_UPDATE && event->type != GDK_TOUCH_END && event->type != GDK_TOUCH_CANCEL)
    static_cast<Native*>(native)->browser.pressed();
  return FALSE;  // on to the page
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

// The game closes as the player's close does: the saves that the page has
// handed over are written, and its flush runs where its engine can still
// run it (WebKitGTK's web process keeps a connection of its own to the
// compositor, and ends with it).
void GtkHost::compositor_gone() {
  std::fputs("vantorel: the display has gone; the game ends once its saves are written\n", stderr);
  display_gone_ = true;
  for (auto& [id, n] : natives_) {
    if (!n->gone && n->toplevel != nullptr) begin_close(*n->window);
  }
}

void GtkHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    // The player chose to reload a page that did not answer: the process
    // that hung has gone, and the page loads in a new one. Never counted as
    // a crash, so a game that hangs now and then is never ended for it.
    feed(n, [](PageKeeper& keeper) { return keeper.responsive(); });
    if (n.reload_after_stop && !n.gone) {
      n.reload_after_stop = false;
      load_page(n);
    }
    return;
  }
  // The page's web process ended (a crash, or out of memory): the keeper
  // brings the page back, at its first address (the same progress in the
  // query), a few times a minute at most, and not while the game is closing.
  // The page's calls already handed to the bridge go on apart from the page.
  feed(n, [reason](PageKeeper& keeper) -> PageKeeper::Actions {
    if (!keeper.closing()) {
      // Say why, as the engine tells it.
      switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
          std::fputs("vantorel: the web engine stopped (it crashed); the page is loaded again\n", stderr);
          break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
          std::fputs("vantorel: the web engine stopped (out of memory); the page is loaded again\n", stderr);
          break;
        default:
          return {};
      }
    }
    return keeper.process_gone();
  });
}

// WebKit tells whether the page's web process answers, once each time that
// changes. Unanswered, the page runs on, and the keeper times the hang.
void GtkHost::on_responsiveness(GObject* view, GParamSpec*, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  if (n.gone) return;
  const bool responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view));
  feed(n, [responsive](PageKeeper& keeper) {
    return responsive ? keeper.responsive() : keeper.became_unresponsive();
  });
}

void GtkHost::ask_about_hang(Native& n) {
  if (n.hang_question != nullptr) return;
  const PageKeeper::Question& q = PageKeeper::kHangQuestion;
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(n.toplevel), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_NONE, "%s", std::string(q.headline).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(q.body).c_str());
  const std::string wait = "_" + std::string(q.wait);
  const std::string reload = "_" + std::string(q.reload);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), wait.c_str(), kWait, reload.c_str(), kReload, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kWait);
  gtk_window_set_title(GTK_WINDOW(dialog), n.window->options().title.c_str());
  // The keys stay with the game: one pressed in play never answers it.
  gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
  n.hang_question = dialog;
  g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &n.hang_question);
  g_signal_connect(dialog, "response", G_CALLBACK(on_hang_answer), &n);
  gtk_widget_show_all(dialog);
}

// Wait, Reload, or the question closed unanswered (which waits).
void GtkHost::on_hang_answer(GtkDialog* dialog, gint answer, gpointer native) {
  Native& n = *static_cast<Native*>(native);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  feed(n, [answer](PageKeeper& keeper) {
    return keeper.answered(answer == kReload ? PageKeeper::Answer::reload : PageKeeper::Answer::wait);
  });
}

}  // namespace

std::unique_ptr<Host> make_platform_host() {
  return std::make_unique<GtkHost>();
}

}  // namespace vtl
