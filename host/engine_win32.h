#pragma once
// The seam between the Windows host's window (host_win32.cpp, plain Win32) and
// the web engine that fills it: WebView2 in the program (engine_webview2.cpp),
// a stand-in in the window tests (engine_stub.cpp). Exactly one of the two is
// linked into a program. Everything here runs on the GUI thread.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf16.h"  // both sides of the seam speak UTF-16 to Windows

namespace vtl::win32 {

// What the window tells its engine at the start.
struct EngineSetup {
  std::string url;            // the page to load
  std::string origin;         // scheme://host:port of `url`: where the page belongs
  std::string bridge_script;  // for the top frame, before any page script; empty for none
};

// The window's side: what the engine reports. Calls come on the GUI thread,
// from the engine's own callbacks; none may throw.
class EngineEvents {
 public:
  // A string that page script posted to the launcher; `source` is the address
  // of the top-level page that posted it.
  virtual void engine_message(std::string_view text, std::string_view source) = 0;
  // A script started by Engine::run_script has finished (or failed).
  virtual void engine_script_done() = 0;
  // The engine could not be brought up in this window, or was lost and could
  // not be brought back; the window cannot work.
  virtual void engine_failed() = 0;
  // Runs `work` soon on the GUI thread, from the window's message loop and
  // outside the engine callback that asks: for what must not run inside one
  // (a message box, the player's browser, bringing a lost engine back). Work
  // still waiting when the window has gone is dropped.
  virtual void engine_later(std::function<void()> work) = 0;
  // Whether the window is closing (the player's close, the end of the
  // session): an engine lost then is neither brought back nor reported to
  // the player; the window just goes.
  virtual bool engine_closing() { return false; }
  // An element of the page went full screen (requestFullscreen), or none is
  // any more: the window follows, as on Linux, and goes back to what it was.
  virtual void engine_fullscreen(bool) {}
  // A page of the window's own origin asked for a window of its own
  // (window.open, a link with a target) on `uri`, and the page has no handle
  // on it: the host opens one of its list. From the window's loop, outside
  // the engine callback that asked.
  virtual void engine_open_window(const std::string&) {}
  // The page asked to close its window (window.close(), where the engine
  // lets a script close it). From the window's loop.
  virtual void engine_close_asked() {}

 protected:
  ~EngineEvents() = default;
};

// The engine in one window.
class Engine {
 public:
  virtual ~Engine() = default;
  // Starts `script` in the page. True when it was started, in which case
  // EngineEvents::engine_script_done follows exactly once.
  virtual bool run_script(const std::string& script) = 0;
  // The engine's area in the window's client area, in pixels.
  virtual void set_bounds(const RECT& bounds) = 0;
  // Gives the page the keyboard focus.
  virtual void focus() = 0;
  // Shows or hides the page with the window (hidden while it is minimised,
  // so that the page is not drawn and learns that it is hidden).
  virtual void set_visible(bool) {}
  // The window has moved on the screen (the engine places its own popups and
  // its accessibility tree by it).
  virtual void parent_moved() {}
  // The window is going away: stop reporting events. Scripts still running
  // report nothing more.
  virtual void close() = 0;
};

// The engine for the whole process, made once by the host when its GUI loop
// starts.
class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  // Readies the engine with its persistent data in `profile_dir` (nothing kept
  // when `private_mode`). False when there is no engine to be had (e.g. the
  // runtime is not installed); the host's loop then fails.
  virtual bool start(const std::filesystem::path& profile_dir, bool private_mode) = 0;
  // Puts an engine into `window` (whose client area it fills) and loads the
  // page. The engine may come up later; until then run_script fails. Null
  // when the engine cannot even begin.
  virtual std::unique_ptr<Engine> attach(HWND window, const EngineSetup& setup, EngineEvents& events) = 0;
  // Every window has closed and its engine with it: waits, serving the
  // thread's messages, until the engine's own processes have let go of the
  // profile folder (they outlive the close a while), at most `bound`, so that
  // the next start finds it free. The host calls it as its loop ends.
  virtual void let_go(std::chrono::milliseconds /*bound*/) {}
};

// The engine this program is linked with.
std::unique_ptr<EngineRuntime> make_engine_runtime();

}  // namespace vtl::win32
