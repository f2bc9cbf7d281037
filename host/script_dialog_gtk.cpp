/*
 * Shows each script dialog of a web view in a GTK message box and hands the player's choice back
 * to the page. The handler returns at once; an `Asked` on the heap carries the held dialog until
 * the box's signals arrive. A button's response answers the page and then destroys the box, while
 * a box destroyed without a response is answered as cancelled. Both paths end in the destroy
 * handler, the one place where `Asked` is freed.
 */
#include "host/script_dialog_gtk.h"

#include <gtk/gtk.h>

namespace vtl {
namespace {

// One dialog of the page, from the box's showing to the page's answer.
struct Asked {
  WebKitScriptDialog* dialog = nullptr;  // held until answered
  GtkWidget* entry = nullptr;            // a prompt's text
  bool answered = false;
};

// The page learns the answer once, then its dialog is let go.
void answer(Asked& asked, gint response) {
  // A button press comes here twice, with its response and again from the destroy it causes; the
  // second must not touch the dialog, whose reference is gone.
  if (asked.answered) return;
  asked.answered = true;
  // Closing the box by its title bar or with Escape gives another response than OK, so it counts
  // as cancelled.
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(asked.dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(asked.dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Cancelled, it answers null, as WebKit's own does.
      if (ok) webkit_script_dialog_prompt_set_text(asked.dialog, gtk_entry_get_text(GTK_ENTRY(asked.entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(asked.dialog);
  webkit_script_dialog_unref(asked.dialog);
}

void on_response(GtkDialog* box, gint response, gpointer data) {
  // Answer first: destroying the box runs `on_destroy`, which frees `data`, and takes the entry
  // with its text along.
  answer(*static_cast<Asked*>(data), response);
  gtk_widget_destroy(GTK_WIDGET(box));
}

// Destroyed unanswered (its window went): the page goes on as if cancelled.
void on_destroy(GtkWidget*, gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  answer(*asked, GTK_RESPONSE_CANCEL);
  delete asked;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer title) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool leaving = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  // For a view that is in no window this returns the topmost widget, not a window, hence the check
  // before the cast.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // A page's words before it is left are not shown, as in browsers.
  GtkWidget* box = gtk_message_dialog_new(
      gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER,
      GTK_BUTTONS_NONE, "%s", leaving ? "Leave this page?" : webkit_script_dialog_get_message(dialog));
  if (leaving) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             "What you changed may not be saved.");
  }
  gtk_window_set_title(GTK_WINDOW(box), static_cast<const char*>(title));
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_buttons(GTK_DIALOG(box), leaving ? "_Stay" : "_Cancel", GTK_RESPONSE_CANCEL,
                           leaving ? "_Leave" : "_OK", GTK_RESPONSE_OK, nullptr);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  auto* asked = new Asked{webkit_script_dialog_ref(dialog)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    asked->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(asked->entry), webkit_script_dialog_prompt_get_default_text(dialog));
    // Enter in the entry presses the default button, so it answers OK with the text typed.
    gtk_entry_set_activates_default(GTK_ENTRY(asked->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), asked->entry, FALSE, FALSE, 0);
  }
  g_signal_connect(box, "response", G_CALLBACK(on_response), asked);
  g_signal_connect(box, "destroy", G_CALLBACK(on_destroy), asked);
  gtk_widget_show_all(box);
  if (asked->entry != nullptr) gtk_widget_grab_focus(asked->entry);
  // TRUE keeps WebKit from showing its own dialog; the reference taken above lets the answer come
  // later.
  return TRUE;
}

}  // namespace

void title_script_dialogs(WebKitWebView* view, const std::string& title) {
  // The signal's closure owns the copied title and frees it when the handler goes.
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(on_script_dialog), g_strdup(title.c_str()),
      [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags{});
}

}  // namespace vtl
