#pragma once
// The page-side bridge script (bridge.js) and its sender for an engine with
// script worlds (bridge_sender.js), embedded at build time.

#include <string_view>

namespace vtl {

// bridge.js as written, with its two fill-ins: "@VTL_SECRET@" (the per-run
// secret, in quotes) and @VTL_POST@ (the backend's post function).
std::string_view bridge_js_source();

// bridge_sender.js as written, with its fill-ins "@VTL_SECRET@", @VTL_POST@
// (the backend's post function, in the sender's world) and @VTL_EVENT@ (the
// name of the document event that carries the page's messages to it).
std::string_view bridge_sender_js_source();

// Runs in a page each time its window is about to close: the bridge's flush,
// which calls the page's __flushNow, sends everything the page has handed
// over and then tells the launcher so; on a page without the bridge,
// __flushNow alone.
inline constexpr std::string_view kFlushScript =
    "try{if(window.__vtl_flush)window.__vtl_flush();else "
    "if(window.__flushNow)window.__flushNow();}catch(e){}";

}  // namespace vtl
