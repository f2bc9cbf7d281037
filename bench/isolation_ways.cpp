// The ways WebKitGTK offers a page that needs cross-origin isolation to start
// without the engine's second web process at its isolation headers: a bare
// program, as vtl_bare_webview, that takes one way. The start-up benchmark
// (startup_bench.cpp) times each against the same page not isolated.
//
// Usage: vtl_isolation_ways <game address> <data folder> <way>, the way one of
//   plain               as vtl_bare_webview
//   swap-on-cross-site  the web context's process swap on cross-site
//                       navigations turned on
//   blank-first         the view loads an isolated blank page of the game's
//                       origin first, and the game from there
//   process-cache       a hidden view loads that blank page and is closed,
//                       its web process left to the engine's cache, before
//                       the game loads
//   parallel            the hidden view loads it while the game loads
//   prewarm             the hidden view navigates cross-site, which turns on
//                       the engine's own prewarming, and the game loads once
//                       it has had a moment to prewarm
//   related             the hidden view loads the blank page, and once it
//                       has, the game's view is made related to it (sharing
//                       its web process, isolated by then) and loads the game
//   early-process       the hidden view loads about:blank first, so that its
//                       web process starts before the game's view is made;
//                       that view, related to it, then loads the game in it
// The blank page is blank.html beside the game.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

struct Ways {
  std::string way;
  std::string game;
  std::string blank;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebView* hidden = nullptr;
  GtkWidget* hidden_window = nullptr;
  int hidden_loads = 0;
  bool game_asked = false;

  void load_game() {
    if (game_asked) return;
    game_asked = true;
    webkit_web_view_load_uri(view, game.c_str());
  }
};

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data);

// The game's view, in the window; related to the hidden view when given.
void make_view(Ways& w, WebKitWebView* related) {
  w.view = WEBKIT_WEB_VIEW(related != nullptr
                               ? webkit_web_view_new_with_related_view(related)
                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context, nullptr));
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load), &w);
  gtk_widget_show_all(w.window);
}

void on_hidden_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Ways& w = *static_cast<Ways*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  ++w.hidden_loads;
  if (w.way == "related") {
    make_view(w, w.hidden);
    w.load_game();
  } else if (w.way == "process-cache") {
    gtk_widget_destroy(w.hidden_window);
    w.load_game();
  } else if (w.way == "prewarm" && w.hidden_loads == 1) {
    std::string elsewhere = w.blank;
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    webkit_web_view_load_uri(w.hidden, elsewhere.c_str());
  } else if (w.way == "prewarm") {
    g_timeout_add(
        150,
        [](gpointer d) -> gboolean {
          static_cast<Ways*>(d)->load_game();
          return G_SOURCE_REMOVE;
        },
        data);
  }
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Ways& w = *static_cast<Ways*>(data);
  if (event == WEBKIT_LOAD_FINISHED && w.way == "blank-first") w.load_game();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  gtk_init(&argc, &argv);
  Ways w;
  w.game = argv[1];
  w.way = argv[3];
  w.blank = w.game.substr(0, w.game.find("/game.html")) + "/blank.html";
  const std::string base = std::string(argv[2]) + "/data";
  const std::string cache = std::string(argv[2]) + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  const gboolean swaps = w.way == "swap-on-cross-site" || w.way == "prewarm";
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "process-swap-on-cross-site-navigation-enabled", swaps, nullptr));
  w.context = context;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 980, 780);
  gtk_window_fullscreen(GTK_WINDOW(w.window));
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const bool hidden = w.way == "process-cache" || w.way == "parallel" || w.way == "prewarm" ||
                      w.way == "related" || w.way == "early-process";
  if (hidden) {
    w.hidden = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    w.hidden_window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(w.hidden_window), GTK_WIDGET(w.hidden));
    gtk_widget_show_all(w.hidden_window);
    g_signal_connect(w.hidden, "load-changed", G_CALLBACK(on_hidden_load), &w);
    webkit_web_view_load_uri(w.hidden, w.way == "early-process" ? "about:blank" : w.blank.c_str());
  }
  if (w.way == "related") {
    gtk_widget_show_all(w.window);  // the view comes once the hidden one has loaded
  } else {
    make_view(w, w.way == "early-process" ? w.hidden : nullptr);
  }
  if (w.way == "blank-first") {
    webkit_web_view_load_uri(w.view, w.blank.c_str());
  } else if (w.way != "process-cache" && w.way != "prewarm" && w.way != "related") {
    w.load_game();
  }
  gtk_main();
  return 0;
}
