#pragma once
// Downloads the player sees: a file the page hands over (an <a download>
// link, a Blob saved by a game's "export" button) is never written in
// silence. The desktop's save dialog asks where, with the name the page
// suggested; where no dialog can be shown, the file goes to the player's
// Downloads folder and a notice names it. GTK and WebKitGTK only.

#include <webkit2/webkit2.h>

#include <string>

namespace vtl {

// Connects to every download `context` starts, for the life of the
// context. `title` names the game in the dialog's and the notice's titles.
// GUI thread only.
void watch_downloads(WebKitWebContext* context, std::string title);

// The dialog's title for a suggested name: what a player (and a test, by
// the window's name) finds it by.
std::string save_dialog_title(const std::string& suggested);

}  // namespace vtl
