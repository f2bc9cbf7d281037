#include "host/downloads_gtk.h"

#include <cstdio>
#include <memory>

#include "base/guarded.h"

namespace vtl {
namespace {

struct Watch {
  std::string title;
};

// The player's Downloads folder, or their home when the desktop names none.
std::string downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder != nullptr ? folder : g_get_home_dir();
}

GtkWindow* window_of(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(toplevel) && gtk_widget_get_visible(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// A name the page suggests may hold no folder: only its last part counts.
std::string file_name_of(const char* suggested) {
  gchar* base = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
  std::string name = base;
  g_free(base);
  if (name == "." || name == "/" || name == "..") name = "download";
  return name;
}

void set_destination(WebKitDownload* download, const std::string& path) {
  // The 4.1 API takes the destination as a file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

// No dialog to ask with (the window is gone, or hidden while the game
// closes): the Downloads folder, a name that takes nothing there already,
// and a notice.
void save_with_notice(WebKitDownload* download, const std::string& name, const std::string& title) {
  const std::string folder = downloads_folder();
  std::string path = folder + G_DIR_SEPARATOR_S + name;
  for (int i = 2; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && i < 1000; ++i) {
    path = folder + G_DIR_SEPARATOR_S + "(" + std::to_string(i) + ") " + name;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  set_destination(download, path);
  std::fprintf(stderr, "vantorel: the game saved a file: %s\n", path.c_str());
  GtkWidget* notice = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "The game saved a file");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", path.c_str());
  gtk_window_set_title(GTK_WINDOW(notice), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(notice), TRUE);
  g_signal_connect(notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(notice);
}

void on_save_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  guarded([&] {
    gchar* path =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (path == nullptr) {
      webkit_download_cancel(download);
      return;
    }
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(download, TRUE);
    set_destination(download, path);
    g_free(path);
  });
  g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  const Watch& watch = *static_cast<const Watch*>(data);
  guarded([&] {
    const std::string name = file_name_of(suggested);
    GtkWindow* parent = window_of(download);
    if (parent == nullptr) {
      save_with_notice(download, name, watch.title);
      return;
    }
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(save_dialog_title(name).c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Over a full-screen game, not behind it.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Answered later: the download waits for its destination (WebKitGTK 2.40
    // and later), and is held until then.
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_answer), g_object_ref(download));
    gtk_widget_show_all(dialog);
  });
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

std::string save_dialog_title(const std::string& suggested) {
  return "Save \u201c" + suggested + "\u201d";
}

void watch_downloads(WebKitWebContext* context, std::string title) {
  auto* watch = new Watch{std::move(title)};
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), watch,
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace vtl
