#pragma once
// A stand-in WebView2 runtime for the engine's tests, written against the
// SDK's interfaces and Microsoft's documentation of the runtime, faults
// included: environment, controller, settings, web view and the event
// arguments the engine reads. Only what the engine calls does anything (the
// rest answers E_NOTIMPL); every call is written to a log that the tests
// read. Completions and events come later, on the GUI thread, as from the
// real runtime, and in its order.
//
// As the real runtime's, its browser is a process of its own
// (standin_browser.cpp, beside the module that holds the stand-in): made with
// the environment, it holds the user data folder while it runs, ends only a
// while after the last web view on it has closed (or after the app has
// ended), and raises BrowserProcessExited then; every controller made on an
// environment is a view of its browser, each with its own page and events; a controller asked for on a
// folder that another browser still holds fails with 0x8007139F (or, as set,
// 0x800700AA); it ends at the end of the session's query, whatever the app
// answers, and its web views are gone with it. A navigation has an id,
// raises NavigationStarting, ContentLoading at its commit (on an error page
// too, when it failed) and NavigationCompleted only after the page's onload,
// or at once when it failed or was cancelled.
// The controls below may be used from any thread.

#include <chrono>
#include <string>
#include <vector>

#include "webview2/engine_webview2.h"

namespace vtl::win32::standin {

struct Settings {
  std::string version = "120.0.2210.55";  // of the installed runtime; empty when none is
  HRESULT environment_result = S_OK;      // what creating the environment reports
  HRESULT controller_result = S_OK;       // what creating the controller reports
  int script_ms = 10;                     // how long each script runs; below zero: it never finishes
  int commit_ms = 10;    // from a navigation's start to its commit (ContentLoading); below zero: never
  int onload_ms = 10;    // from the commit to the page's onload (NavigationCompleted); below zero: never
  int failed_loads = 0;  // the first this many navigations fail (the server cannot be reached)
  // How long the browser process lives on once its last web view has
  // closed, it crashed, or the app has ended, holding the folder meanwhile.
  int browser_linger_ms = 500;
  // What a controller on a folder that another browser holds fails with.
  HRESULT folder_busy_result = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // The app's GUI thread stops a little after the page's first load has
  // completed, as in a copy of the game that does not respond: for this
  // long, for good below zero; 0 for not at all.
  int hang_ms = 0;
  // A file the log is also written to, a line an entry (for a program
  // started by a test); empty for none.
  std::string log_file{};
  bool release = true;  // the engine's release behaviour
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
// no runtime), VTL_STANDIN_ENVIRONMENT_RESULT, VTL_STANDIN_CONTROLLER_RESULT
// and VTL_STANDIN_FOLDER_BUSY_RESULT (HRESULTs in hex), VTL_STANDIN_CONSOLE
// (the console_post), VTL_STANDIN_BROWSER_LINGER_MS, VTL_STANDIN_HANG (hang_ms,
// or "forever") and VTL_STANDIN_LOG (the log_file) ask for: how the
// stand-in loader DLL is told what to do in a program started by a test.
Settings settings_from_environment();

// Waits until every browser process that this process's stand-in started has
// ended, at most `within`. True when none is left.
bool browsers_gone(std::chrono::milliseconds within);

// The end of the session as Windows asks it, for a test that plays the
// system: WM_QUERYENDSESSION to every process with a top-level window, from
// the highest shutdown level down, then WM_ENDSESSION to those asked. Asked
// are this process (the game's `window`, at the level this process has set,
// GetProcessShutdownParameters) and the stand-in's browser processes (at the
// runtime's default level, 0x280), the browsers first where the levels are
// equal, for Windows promises no order among them; a browser ends at its
// question. `called_off_after_game`: the end is called off right after the
// game has answered (another program refuses, or the player cancels), and
// nobody after it is asked. Returns whether the session ended.
bool end_session(HWND window, LPARAM reason, bool called_off_after_game = false);

// Scripts that make the stand-in page act, given to Engine::run_script (the
// host's run_script), each followed by its words:
//   "standin-post <args source> <page source>\n<text>": the page at <page source>
//       posts <text> from a frame at <args source>;
//   "standin-navigate <uri> <by user: 0|1> <back or forward: 0|1> [<times>]": a
//       top-level navigation starts (that many times in a row, before the
//       window's loop turns; once unless given);
//   "standin-new-window <uri> [<by user: 0|1>, 1 unless given]": the page asks
//       for a new window;
//   "standin-window-close": the page calls window.close() (reported only in
//       a view whose history holds one document, and only the first time);
//   "standin-process-failed <COREWEBVIEW2_PROCESS_FAILED_KIND>": a process of
//       the runtime crashed or hung (the browser's: its process fails, and
//       ends once it has lingered);
//   "standin-busy <0|1>": the page is busy (its scripts finish only once it
//       is no longer) or no longer busy;
//   "standin-permission <COREWEBVIEW2_PERMISSION_KIND>": the page asks for a
//       permission;
//   "standin-fullscreen <0|1>": an element of the page goes full screen
//       (requestFullscreen), or leaves it;
//   "standin-response <uri> <status>": the answer to a load of the page's
//       (a fetch, a style sheet's image) comes with the HTTP status;
//   "standin-clock <ms>": the engine's clock (loader.now_ms) moves on;
//   "standin-download <suggested name>\n<content>": the page starts a
//       download of <content> (an <a download> link, a Blob); the runtime's
//       default path is its download folder (the player's Downloads) and the
//       name;
//   "standin-dialog <COREWEBVIEW2_SCRIPT_DIALOG_KIND> <default text: a word, - for none>\n<message>":
//       the page opens a dialog of its own and waits for its answer.
// Their outcome is logged ("navigation <uri> cancelled|allowed",
// "new-window <uri> handled|unhandled|into-app-view" (once the handler has
// returned, or at its deferral's completion), "window-close asked|refused", "open <uri>",
// "permission <kind> default|allow|deny": the engine's own prompt, or the app's decision,
// "download-starting <name>", "download-ui" (the runtime's own download UI shown),
// "download saved <path>|cancelled|failed <path>").
inline constexpr char kPost[] = "standin-post ";
inline constexpr char kNavigate[] = "standin-navigate ";
inline constexpr char kNewWindow[] = "standin-new-window ";
inline constexpr char kWindowClose[] = "standin-window-close";
inline constexpr char kProcessFailed[] = "standin-process-failed ";
inline constexpr char kBusy[] = "standin-busy ";
inline constexpr char kPermission[] = "standin-permission ";
inline constexpr char kFullScreen[] = "standin-fullscreen ";
inline constexpr char kResponse[] = "standin-response ";
inline constexpr char kClock[] = "standin-clock ";
inline constexpr char kDownload[] = "standin-download ";
inline constexpr char kDialog[] = "standin-dialog ";

// Everything the engine did to the runtime, in order: "environment <arguments>",
// "language <the environment's language>",
// "browser-started", "browser-busy" (a browser could not have the folder),
// "browser-exited <status>" (standin_browser.cpp), "controller-failed <code in hex>",
// "told <trouble> <code in hex>" (what the player was told: runtime-missing,
// runtime-too-old, profile-not-writable, profile-in-use, engine-failed,
// page-keeps-failing, engine-lost), "told saved <path>" (the notice of a download saved with no
// window to ask over), "controller", "setting <name>=<0|1>",
// "background <argb>", "bounds <left>,<top>,<right>,<bottom>",
// "visible <0|1>", "parent-moved", "focus", "add-script", "add-script-done",
// "navigate <url>", "navigation-starting <id> <url>", "content-loading <id> <error page: 0|1>",
// "navigation-completed" (the page's onload), "navigation-failed <id>", "execute <script>",
// "script-done", "controller-close", "hung" and "answers again" (hang_ms),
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
