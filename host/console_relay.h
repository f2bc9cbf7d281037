#pragma once
// Developer mode's console relay (console_relay.js), embedded at build time:
// the page's console messages, uncaught errors, unhandled rejections and
// failed loads, one line each, sent to the host.

#include <string>
#include <string_view>

namespace vtl {

// console_relay.js as written, with its fill-in @VTL_POST@ left in.
std::string_view console_relay_js_source();

// The relay for a host whose page-side function that sends one line of text
// is the JavaScript expression `post_expression`, evaluated once at document
// start.
std::string console_relay_script(std::string_view post_expression);

}  // namespace vtl
