#pragma once
// Developer mode on Linux (VTL_DEVTOOLS=1, in every build): the page's
// console and its failed loads on standard error, the inspector on F12 and
// Ctrl+Shift+I, a renderer other than the default named in the console.
// GTK and WebKitGTK only, GUI thread only.

#include <webkit2/webkit2.h>

#include <string>

namespace vtl {

// VTL_DEVTOOLS=1 in the environment. Read on the GUI thread, before the
// engine starts.
bool developer_mode();

// Into every frame at document start: the page's console lines and uncaught
// errors, each written to standard error.
void add_console_relay(WebKitUserContentManager* content);
// Into the top frame at document start: `note` (the renderer note; nothing
// when empty) in the page's console, where a game developer looks first.
void add_renderer_note(WebKitUserContentManager* content, const std::string& note);
// On `view`: the inspector's keys, and every load of the page that failed,
// whatever asked for it, named on standard error.
void add_developer_tools(WebKitWebView* view);

}  // namespace vtl
