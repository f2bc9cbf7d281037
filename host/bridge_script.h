#pragma once
// The page-side bridge script (bridge.js), embedded at build time.

#include <string_view>

namespace vtl {

// bridge.js as written, with its two fill-ins: "@VTL_SECRET@" (the per-run
// secret, in quotes) and @VTL_POST@ (the backend's post function).
std::string_view bridge_js_source();

}  // namespace vtl
