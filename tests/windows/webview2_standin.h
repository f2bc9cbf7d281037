#pragma once
// A stand-in WebView2 runtime for the engine's tests, written against the
// SDK's interfaces: environment, controller, settings, web view and the event
// arguments the engine reads. Only what the engine calls does anything (the
// rest answers E_NOTIMPL); every call is written to a log that the tests
// read. Completions come later, on the GUI thread, as from the real runtime.
// The controls below may be used from any thread.

#include <string>
#include <vector>

#include "launcher/engine_webview2.h"

namespace vtl::win32::standin {

struct Settings {
  bool installed = true;              // a runtime is installed
  HRESULT environment_result = S_OK;  // what creating the environment reports
  HRESULT controller_result = S_OK;   // what creating the controller reports
  int script_ms = 10;                 // how long each script runs; below zero: it never finishes
  bool release = true;                // the engine's release behaviour
  // What the page posts, in order, this long after the bridge's flush (a
  // script that names __vtl_flush) starts: as bridge.js does, the calls it
  // sends and then its "flushed" notice. With a script_ms below this, the
  // script's completion comes first, as WebView2 allows.
  std::vector<std::string> flush_posts{};
  int flush_posts_ms = 0;
};

// Sets what the stand-in does from now on and empties the log.
void configure(const Settings& settings);
// Sets only the page's flush posts and their delay (Settings), the log kept.
void set_flush_posts(std::vector<std::string> posts, int ms);

// The loader functions of the stand-in, for make_webview2_runtime.
WebView2Loader loader();

// Scripts that make the stand-in page act, given to Engine::run_script (the
// host's run_script), each followed by its words:
//   "standin-post <args source> <page source>\n<text>": the page at <page source>
//       posts <text> from a frame at <args source>;
//   "standin-navigate <uri> <by user: 0|1> <back or forward: 0|1>": a top-level
//       navigation starts;
//   "standin-new-window <uri>": the page asks for a new window.
// Their outcome is logged ("navigation <uri> cancelled|allowed",
// "new-window <uri> handled|unhandled", "open <uri>").
inline constexpr char kPost[] = "standin-post ";
inline constexpr char kNavigate[] = "standin-navigate ";
inline constexpr char kNewWindow[] = "standin-new-window ";

// Everything the engine did to the runtime, in order: "environment <arguments>",
// "runtime-missing", "controller", "setting <name>=<0|1>", "background <argb>",
// "bounds <left>,<top>,<right>,<bottom>", "visible <0|1>", "focus",
// "add-script", "add-script-done", "navigate <url>", "execute <script>",
// "script-done", "controller-close", and the outcomes above.
std::vector<std::string> log();
// The last script added to run on every document's creation.
std::string added_script();

}  // namespace vtl::win32::standin
