#pragma once
// The page's own dialogs (alert, confirm, prompt, and the question before a
// page that asks is left) in boxes titled with the game's name. WebKitGTK's
// own title them "JavaScript - <address>", which names the loopback server
// and its port to the player. GTK and WebKitGTK only.

#include <webkit2/webkit2.h>

#include <string>

namespace vtl {

// From now on the page's dialogs in `view` are shown in a box of their own,
// modal to `view`'s window and titled `title`, while the GUI loop goes on;
// the page waits for the player's answer as in a browser. GUI thread only.
// `title` is copied.
void title_script_dialogs(WebKitWebView* view, const std::string& title);

}  // namespace vtl
