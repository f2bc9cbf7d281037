#pragma once
// The WebView2 engine (engine_webview2.cpp) and what it takes from outside:
// the loader's entry points and the player's shell. The program passes the
// real ones (engine_webview2_loader.cpp); the engine's tests pass a stand-in
// runtime, so that the engine's own code runs without WebView2 installed.

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/engine_win32.h"

namespace vtl::win32 {

// Why the engine cannot run, as the player is told.
enum class Trouble {
  runtime_missing,       // no WebView2 Runtime is installed
  runtime_too_old,       // the installed one is older than kTargetRuntimeVersion
  profile_not_writable,  // the engine cannot write its data folder
  profile_in_use,        // the data folder is in use by engines started with other options
  engine_failed,         // anything else while starting
  page_keeps_failing,    // the page's process crashed again and again
  engine_lost,           // the engine's browser process ended and could not be brought back
};

struct TroubleReport {
  Trouble trouble = Trouble::engine_failed;
  HRESULT code = S_OK;   // what WebView2 answered, when it did
  std::wstring detail;   // the data folder, or the installed runtime's version
  HWND owner = nullptr;  // the game's window, when there is one
};

inline TroubleReport trouble_report(Trouble trouble, HRESULT code = S_OK, std::wstring detail = {}) {
  TroubleReport report;
  report.trouble = trouble;
  report.code = code;
  report.detail = std::move(detail);
  return report;
}

// A dialog of the page's own: alert, confirm, prompt, or the question before
// a page that asks is left.
struct ScriptDialog {
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  std::wstring message;
  std::wstring default_text;  // a prompt's
};

struct WebView2Loader {
  // The loader's GetAvailableCoreWebView2BrowserVersionStringWithOptions: the
  // version of the runtime that an environment with `options` would use
  // (engine_webview2_static.cpp asks without the options); fails, or gives
  // no version, when no runtime is installed.
  HRESULT(STDAPICALLTYPE* available_version)
  (PCWSTR browser_folder, ICoreWebView2EnvironmentOptions* options, LPWSTR* version) = nullptr;
  // The loader's CompareBrowserVersions: below, at or above zero as the first
  // version is older than, the same as or newer than the second.
  HRESULT(STDAPICALLTYPE* compare_versions)(PCWSTR first, PCWSTR second, int* result) = nullptr;
  // The loader's CreateCoreWebView2EnvironmentWithOptions.
  HRESULT(STDAPICALLTYPE* create_environment)
  (PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) = nullptr;
  // Tells the player why the game cannot go on; returns once they have read
  // it. Called on the GUI thread, never from inside an engine callback.
  void (*tell)(const TroubleReport& report) = nullptr;
  // Opens an http(s) address of another origin in the player's browser.
  // Called on the GUI thread, never from inside an engine callback.
  void (*open_in_browser)(const wchar_t* uri) = nullptr;
  // Developer mode (VTL_DEVTOOLS=1): writes one line of the page's console
  // where the developer reads it (the program: its standard error, when it
  // has one). Called on the GUI thread, from inside an engine callback; must
  // not block for long nor throw.
  void (*console_line)(std::string_view line) = nullptr;
  // Asks the player what to do about the game's page, which has not answered
  // for a long while: true to load it again, false to wait. Closes by itself
  // (waiting) once `still_hung` turns false, which it checks from time to
  // time; the window's messages are served meanwhile. Called on the GUI
  // thread, never from inside an engine callback.
  bool (*ask_reload)(HWND owner, const std::function<bool()>& still_hung) = nullptr;
  // Shows the page's dialog in a box titled with the game's name, modal to
  // `owner` (the engine's own would name the loopback server and its port),
  // and returns once the player has answered it: true for OK (a confirm, a
  // prompt, leaving the page), false for Cancel; a prompt's answer in `text`,
  // which holds its default text on the way in. Called on the GUI thread,
  // never from inside an engine callback; the page waits meanwhile.
  bool (*ask_script_dialog)(HWND owner, const ScriptDialog& dialog, std::wstring& text) = nullptr;
  // Tells the player that the game saved a file at `path` (a download, with
  // no window to ask where over: the game is closing), in a notice titled
  // with the game's name. Called on the GUI thread, never from inside an
  // engine callback, once the download is under way.
  void (*tell_saved)(const std::wstring& path) = nullptr;
  // Milliseconds of a clock that never goes back (GetTickCount64).
  ULONGLONG (*now_ms)() = nullptr;
  // Release builds keep the engine's own menu, developer tools, browser keys,
  // zoom and the player's back/forward away from the game.
  bool release = true;
};

// The engine for the whole process over `loader`, whose functions must all be set.
std::unique_ptr<EngineRuntime> make_webview2_runtime(const WebView2Loader& loader);

// The additional browser arguments the environment is created with: the game
// may start its music without waiting for a click.
inline constexpr wchar_t kBrowserArguments[] = L"--autoplay-policy=no-user-gesture-required";

// Developer mode's console relay (console_relay.js) posts each line as a web
// message that starts with this mark, which no bridge message does (they are
// JSON objects, or start with the bridge's own mark "\x01"); the engine takes
// such messages for itself and never hands them to the bridge.
inline constexpr char kConsoleMark = '\x02';
// The relay's page-side function that sends one line: WebView2's channel,
// taken once at document start (absent in a frame that has none).
inline constexpr char kConsolePostExpression[] =
    "(function (w) { var post = w && Function.prototype.call.bind(w.postMessage, w);"
    " return function (s) { post(\"\\u0002\" + s); }; })(window.chrome && window.chrome.webview)";

// The page tells the engine of its first frame with a web message of this
// mark alone (kFirstFrameScript, at every document's creation): from then on
// the page's own background covers the view's, which can turn from the black
// of the start to a browser's white. A page that posts it itself changes
// nothing else.
inline constexpr char kFirstFrameMark = '\x03';
// A second animation frame's callback runs once the first frame has been
// drawn. Top frame only.
inline constexpr char kFirstFrameScript[] =
    "(function (w) { if (window !== window.top || !w) return;"
    " var post = w.postMessage.bind(w), frame = window.requestAnimationFrame.bind(window);"
    " frame(function () { frame(function () { post(\"\\u0003\"); }); }); })(window.chrome && "
    "window.chrome.webview);";

// The oldest runtime the engine is built for (the first with every interface
// it uses); an older one gets Trouble::runtime_too_old.
inline constexpr wchar_t kTargetRuntimeVersion[] = L"120.0.2210.55";

// Microsoft's download page of the WebView2 Runtime.
inline constexpr wchar_t kRuntimeDownloadPage[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace vtl::win32

namespace vtl::win32 {

// The program's loader entry points: from WebView2Loader.dll beside the
// program in the cross build (engine_webview2_dll.cpp), from the loader linked
// in with MSVC (engine_webview2_static.cpp). False, with what the player is to
// be told in `why`, when they cannot be had.
bool bind_loader_functions(WebView2Loader& loader, std::wstring& why);

}  // namespace vtl::win32
