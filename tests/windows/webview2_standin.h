#pragma once
// A stand-in WebView2 runtime for the engine's tests, written against the
// SDK's interfaces: environment, controller, settings, web view and the event
// arguments the engine reads. Only what the engine calls does anything (the
// rest answers E_NOTIMPL); every call is written to a log that the tests
// read. Completions come later, on the GUI thread, as from the real runtime.
// The controls below may be used from any thread.

#include <string>
#include <vector>

#include "webview2/engine_webview2.h"

namespace vtl::win32::standin {

struct Settings {
  std::string version = "120.0.2210.55";  // of the installed runtime; empty when none is
  HRESULT environment_result = S_OK;      // what creating the environment reports
  HRESULT controller_result = S_OK;       // what creating the controller reports
  int script_ms = 10;                     // how long each script runs; below zero: it never finishes
  int navigation_ms = 10;                 // how long a navigation takes to complete; below zero: forever
  bool release = true;                    // the engine's release behaviour
  // What the page posts, in order, this long after the bridge's flush (a
  // script that names __vtl_flush) starts: as bridge.js does, the calls it
  // sends and then its "flushed" notice. With a script_ms below this, the
  // script's completion comes first, as WebView2 allows.
  std::vector<std::string> flush_posts{};
  int flush_posts_ms = 0;
  // A line that the page posts as developer mode's console relay does (with
  // kConsoleMark) each time a navigation completes; empty for none.
  std::string console_post{};
  // What the player answers when asked about a page that does not answer,
  // one per question in order: "wait", "reload", or "none" (the question
  // stays until the page answers and it closes by itself). Past the list:
  // "wait".
  std::vector<std::string> answers{};
  // What the player answers the page's own dialogs, one per dialog in order:
  // "ok", "ok <a prompt's text>" or "cancel". Past the list: "ok".
  std::vector<std::string> dialog_answers{};
};

// Sets what the stand-in does from now on, empties the log and drops what the
// runtime had left to report of the run before.
void configure(const Settings& settings);
// Sets only the page's flush posts and their delay (Settings), the log kept.
void set_flush_posts(std::vector<std::string> posts, int ms);

// The loader functions of the stand-in, for make_webview2_runtime.
WebView2Loader loader();

// The settings that the environment variables VTL_STANDIN_VERSION ("none" for
// no runtime), VTL_STANDIN_ENVIRONMENT_RESULT and VTL_STANDIN_CONTROLLER_RESULT
// (HRESULTs in hex) and VTL_STANDIN_CONSOLE (the console_post) ask for: how the stand-in loader DLL is told
// what to do in a program started by a test.
Settings settings_from_environment();

// Scripts that make the stand-in page act, given to Engine::run_script (the
// host's run_script), each followed by its words:
//   "standin-post <args source> <page source>\n<text>": the page at <page source>
//       posts <text> from a frame at <args source>;
//   "standin-navigate <uri> <by user: 0|1> <back or forward: 0|1> [<times>]": a
//       top-level navigation starts (that many times in a row, before the
//       window's loop turns; once unless given);
//   "standin-new-window <uri> [<by user: 0|1>, 1 unless given]": the page asks
//       for a new window;
//   "standin-process-failed <COREWEBVIEW2_PROCESS_FAILED_KIND>": a process of
//       the runtime crashed or hung;
//   "standin-busy <0|1>": the page is busy (its scripts finish only once it
//       is no longer) or no longer busy;
//   "standin-clock <ms>": the engine's clock (loader.now_ms) moves on;
//   "standin-dialog <COREWEBVIEW2_SCRIPT_DIALOG_KIND> <default text: a word, - for none>\n<message>":
//       the page opens a dialog of its own and waits for its answer.
// Their outcome is logged ("navigation <uri> cancelled|allowed",
// "new-window <uri> handled|unhandled", "open <uri>").
inline constexpr char kPost[] = "standin-post ";
inline constexpr char kNavigate[] = "standin-navigate ";
inline constexpr char kNewWindow[] = "standin-new-window ";
inline constexpr char kProcessFailed[] = "standin-process-failed ";
inline constexpr char kBusy[] = "standin-busy ";
inline constexpr char kClock[] = "standin-clock ";
inline constexpr char kDialog[] = "standin-dialog ";

// Everything the engine did to the runtime, in order: "environment <arguments>",
// "language <the environment's language>",
// "told <trouble> <code in hex>" (what the player was told: runtime-missing,
// runtime-too-old, profile-not-writable, profile-in-use, engine-failed,
// page-keeps-failing, engine-lost), "controller", "setting <name>=<0|1>",
// "background <argb>", "bounds <left>,<top>,<right>,<bottom>",
// "visible <0|1>", "parent-moved", "focus", "add-script", "add-script-done",
// "navigate <url>", "navigation-completed", "execute <script>", "script-done", "controller-close",
// "console <line>" (a line of the page's console, developer mode), "asked hung-page" and
// "answered <wait|reload|closed>" (the question about a page that does not answer, and how it
// ended: closed when it closed by itself), "asked dialog <kind> <message>" and "dialog <kind>
// accepted <result text>|dismissed" (a dialog of the page's own, and how the page learnt its
// answer), and the outcomes above.
std::vector<std::string> log();
// The last script added to run on every document's creation, and all of
// them in the order they were added.
std::string added_script();
std::vector<std::string> added_scripts();

}  // namespace vtl::win32::standin
