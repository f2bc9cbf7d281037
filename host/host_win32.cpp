// The web-view host on Windows: plain Win32 windows, each filled by a web
// engine behind the seam in engine_win32.h (WebView2 in the program).

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "host/engine_win32.h"
#include "host/host.h"
#include "host/host_win32.h"

namespace vtl {
namespace {

using win32::Engine;
using win32::EngineEvents;
using win32::EngineRuntime;
using win32::EngineSetup;

constexpr wchar_t kWindowClass[] = L"VantorelWindow";
constexpr wchar_t kDispatchClass[] = L"VantorelDispatch";
constexpr UINT kWakeMessage = WM_APP + 1;
// What the system shows beside the game while the end of the session waits
// for its last saves.
constexpr wchar_t kSavingReason[] = L"Saving your progress";
constexpr UINT kLaterMessage = WM_APP + 2;  // lparam: a Later, owned by the message
constexpr int kIconResource = 1;            // res/vantorel.rc
// Behind the page until its first paint and while the window changes size,
// instead of a light flash: black, as the engine's own background.
constexpr COLORREF kBackground = RGB(0, 0, 0);

// How long the end of the loop waits for the engine's processes to let go
// of the profile folder.
constexpr std::chrono::milliseconds kEngineLetGoBound{5000};
// How long the saves may hold the answer to the machine's suspend (Windows
// allows about two seconds for it), and to the display's end, after which
// modern standby may come at any time.
constexpr std::chrono::milliseconds kSuspendSaveBound{1500};
// How long they may hold the answer to the session's end (after five seconds
// Windows shows the player the programs that hold it up, with their reason).
constexpr std::chrono::milliseconds kQuerySaveBound{4000};
// GUID_CONSOLE_DISPLAY_STATE: the display turned off, dimmed or on.
constexpr GUID kDisplayState{0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};

constexpr DWORD kFramedStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kFixedStyle = WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
// No frame, but the system menu and the minimise box all the same: Win+M,
// Alt+Space and a click on the taskbar's button treat it as any window.
constexpr DWORD kFullscreenStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;

HINSTANCE instance() {
  return ::GetModuleHandleW(nullptr);
}

// A plain pointer: nothing to destroy at exit.
win32::DefaultWindowCall screen_saver_default = ::DefWindowProcW;

// Sizes and positions are given in the units of a 96-dpi screen, as on the
// other platforms' hosts, and scaled to the window's monitor here.
int scaled(int value, UINT dpi) {
  return ::MulDiv(value, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The calls of Windows 10 (1607) that the window scales by, found as the
// program runs rather than imported: an older Windows then still starts the
// program, which tells the player that it needs Windows 10 (main_win32.cpp),
// instead of refusing it with the loader's "entry point not found". Found
// once, never changed.
struct DpiCalls {
  UINT(WINAPI* for_window)(HWND) = nullptr;
  UINT(WINAPI* for_system)() = nullptr;
  BOOL(WINAPI* adjust_rect)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
};

const DpiCalls& dpi_calls() {
  static const DpiCalls calls = [] {
    DpiCalls found;
    if (const HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
      const auto bind = [user32](const char* name, auto& call) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(
            reinterpret_cast<void*>(::GetProcAddress(user32, name)));
      };
      bind("GetDpiForWindow", found.for_window);
      bind("GetDpiForSystem", found.for_system);
      bind("AdjustWindowRectExForDpi", found.adjust_rect);
    }
    return found;
  }();
  return calls;
}

UINT dpi_of(HWND hwnd) {
  const UINT dpi = dpi_calls().for_window != nullptr ? dpi_calls().for_window(hwnd) : 0;
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

UINT system_dpi() {
  const UINT dpi = dpi_calls().for_system != nullptr ? dpi_calls().for_system() : 0;
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// The monitor that the window is on (the nearest when it is on none).
MONITORINFO monitor_of(HWND hwnd) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  return monitor;
}

// The outer size of a window whose client area is width x height (96-dpi units).
SIZE outer_size(DWORD style, int width, int height, UINT dpi) {
  RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
  if (dpi_calls().adjust_rect != nullptr) {
    dpi_calls().adjust_rect(&r, style & ~WS_VISIBLE, FALSE, 0, dpi);
  } else {
    ::AdjustWindowRectEx(&r, style & ~WS_VISIBLE, FALSE, 0);
  }
  return SIZE{r.right - r.left, r.bottom - r.top};
}

class Win32Host final : public Host {
 public:
  Win32Host() = default;
  ~Win32Host() override;

  // Makes the message-only window that carries calls from other threads onto
  // the GUI thread. False when it cannot be had.
  bool init();

 protected:
  bool do_create(Window& window) override;
  bool do_run_script(Window& window, const std::string& script) override;
  bool do_destroy(Window& window) override;
  std::optional<bool> do_is_fullscreen(Window& window) override;
  bool do_toggle_fullscreen(Window& window) override;
  bool do_resize(Window& window, int width, int height) override;
  bool do_move(Window& window, int x, int y) override;
  bool do_present(Window& window, const std::string& activation) override;
  LoopEnd do_run(const std::filesystem::path& profile_dir, bool private_mode) override;
  void do_hide(Window& window) override;
  void do_wake() override;
  std::string bridge_post_expression() const override;
  std::optional<bool> do_ask_to_end_unresponsive_copy(const std::string& title) override;

 private:
  // The platform side of one window. Never freed while the host lives, so the
  // window procedure and the engine may hold a pointer to it.
  struct Native final : EngineEvents {
    Win32Host* host = nullptr;
    Window* window = nullptr;
    HWND hwnd = nullptr;  // null until the loop has started
    std::unique_ptr<Engine> engine;
    bool fullscreen = false;
    bool gone = false;           // destroyed
    WINDOWPLACEMENT windowed{};  // where the window goes back to when it leaves full screen
    // The window whose page opened this one (window.open, a link with a
    // target of its own), of the same origin; null for the game's window.
    Native* opener = nullptr;

    void engine_message(std::string_view text, std::string_view source) override;
    void engine_script_done() override;
    void engine_failed() override;
    void engine_later(std::function<void()> work) override;
    bool engine_closing() override { return host->is_closing(*window); }
    void engine_fullscreen(bool full) override { host->page_fullscreen(*this, full); }
    void engine_open_window(const std::string& uri) override { host->open_own_page(*this, uri); }
    void engine_close_asked() override;
    bool fullscreen_for_page = false;  // full screen because an element of the page is

    // The system's word before a suspend (where modern standby would give
    // none) and when the display turns off.
    HPOWERNOTIFY suspend_notice = nullptr;
    HPOWERNOTIFY display_notice = nullptr;
  };

  // Work an engine asked to run from the loop, for the window it belongs to.
  struct Later {
    Native* native;
    std::function<void()> work;
  };

  Native* native(const Window& window);
  Native* live(const Window& window);  // null unless shown and not destroyed
  void realize(Native& n);
  void end_session(Native& n);
  bool serve_until(Native& n, const std::function<bool()>& done, std::chrono::milliseconds bound);
  void save_within(Native& n, std::chrono::milliseconds bound);
  DWORD windowed_style(const Native& n) const;
  void enter_fullscreen(Native& n);
  void leave_fullscreen(Native& n);
  void refit_fullscreen(Native& n);
  void follow_size(Native& n, WPARAM kind);
  void page_fullscreen(Native& n, bool full);
  void open_own_page(Native& opener, const std::string& uri);
  LRESULT on_message(Native& n, UINT message, WPARAM wparam, LPARAM lparam);

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  std::unique_ptr<EngineRuntime> runtime_;          // outlives the engines in natives_
  std::map<int, std::unique_ptr<Native>> natives_;  // GUI thread only
  HWND dispatch_ = nullptr;
  bool running_ = false;
  bool window_failed_ = false;  // the game's window could not be built or lost its engine
  int shown_ = 0;               // windows shown and not yet destroyed
  Native* opening_ = nullptr;   // the opener of the window being made, while open_own_page makes it
};

// Window classes are registered once per process, on the GUI thread.
bool register_class(const wchar_t* name, WNDPROC proc, bool top_level) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  if (::GetClassInfoExW(instance(), name, &cls)) return true;
  cls.lpfnWndProc = proc;
  cls.hInstance = instance();
  cls.lpszClassName = name;
  if (top_level) {
    cls.style = CS_HREDRAW | CS_VREDRAW;
    cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    cls.hIcon = ::LoadIconW(instance(), MAKEINTRESOURCEW(kIconResource));
    if (cls.hIcon == nullptr) cls.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    cls.hbrBackground = ::CreateSolidBrush(kBackground);
  }
  return ::RegisterClassExW(&cls) != 0;
}

Win32Host::~Win32Host() {
  stop_bridge();
  if (!on_gui_thread()) return;  // windows belong to the GUI thread
  for (auto& [id, n] : natives_) {
    if (n->hwnd != nullptr && !n->gone) ::DestroyWindow(n->hwnd);
  }
  if (dispatch_ != nullptr) ::DestroyWindow(dispatch_);
}

bool Win32Host::init() {
  if (!register_class(kWindowClass, &window_proc, true)) return false;
  if (!register_class(kDispatchClass, &dispatch_proc, false)) return false;
  dispatch_ =
      ::CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance(), this);
  return dispatch_ != nullptr;
}

Win32Host::Native* Win32Host::native(const Window& window) {
  auto it = natives_.find(window.id());
  return it == natives_.end() ? nullptr : it->second.get();
}

Win32Host::Native* Win32Host::live(const Window& window) {
  Native* n = native(window);
  return n != nullptr && n->hwnd != nullptr && !n->gone ? n : nullptr;
}

DWORD Win32Host::windowed_style(const Native& n) const {
  return n.window->options().resizable ? kFramedStyle : kFixedStyle;
}

bool Win32Host::do_create(Window& window) {
  auto n = std::make_unique<Native>();
  n->host = this;
  n->window = &window;
  n->opener = opening_;
  Native& created = *n;
  natives_[window.id()] = std::move(n);
  // The engine needs the profile folder, which comes with the loop: windows
  // made before it are built when it starts.
  if (running_) realize(created);
  return true;
}

void Win32Host::realize(Native& n) {
  const WindowOptions& o = n.window->options();
  const DWORD style = windowed_style(n);
  const UINT dpi = system_dpi();
  const SIZE size = outer_size(style, o.width, o.height, dpi);
  const std::wstring title = widen(o.title);
  n.hwnd = ::CreateWindowExW(0, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, size.cx,
                             size.cy, nullptr, nullptr, instance(), &n);
  if (n.hwnd == nullptr) {
    // The window was promised when it was asked for; the loop reports the
    // failure of the game's (a page's window that cannot be had is no more).
    n.gone = true;
    if (n.opener == nullptr) window_failed_ = true;
    notify_destroyed(*n.window);
    return;
  }
  ++shown_;
  // The game's window saves every window's page before a suspend or at the
  // display's end.
  if (n.opener == nullptr) {
    n.suspend_notice = ::RegisterSuspendResumeNotification(n.hwnd, DEVICE_NOTIFY_WINDOW_HANDLE);
    n.display_notice =
        ::RegisterPowerSettingNotification(n.hwnd, &kDisplayState, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  // The system's dpi guessed the size; the window's monitor may differ.
  if (const UINT actual = dpi_of(n.hwnd); actual != dpi) {
    const SIZE fixed = outer_size(style, o.width, o.height, actual);
    ::SetWindowPos(n.hwnd, nullptr, 0, 0, fixed.cx, fixed.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Full screen is set up before the window is first shown, so that it never
  // flashes up framed.
  if (o.fullscreen) enter_fullscreen(n);

  EngineSetup setup;
  setup.url = o.url;
  setup.origin = n.window->origin();
  if (o.bridge != nullptr) setup.bridge_script = bridge_script();
  n.engine = runtime_->attach(n.hwnd, setup, n);
  if (!n.engine) {
    if (n.opener == nullptr) window_failed_ = true;
    ::DestroyWindow(n.hwnd);
    return;
  }
  if (n.gone) {  // the engine failed at once
    n.engine->close();
    return;
  }
  RECT client{};
  ::GetClientRect(n.hwnd, &client);
  n.engine->set_bounds(client);
  ::ShowWindow(n.hwnd, SW_SHOW);
  ::UpdateWindow(n.hwnd);
  ::SetForegroundWindow(n.hwnd);
  n.engine->focus();  // the page takes keys from the start
}

void Win32Host::enter_fullscreen(Native& n) {
  n.windowed.length = sizeof n.windowed;
  ::GetWindowPlacement(n.hwnd, &n.windowed);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(n.hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  const LONG_PTR visible = ::GetWindowLongPtrW(n.hwnd, GWL_STYLE) & WS_VISIBLE;
  ::SetWindowLongPtrW(n.hwnd, GWL_STYLE, kFullscreenStyle | visible);
  const RECT& r = monitor.rcMonitor;
  ::SetWindowPos(n.hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  n.fullscreen = true;
}

void Win32Host::leave_fullscreen(Native& n) {
  // The window stays on the monitor it was full screen on, which may not be
  // the one it was on before (moved there with Win+Shift+arrow).
  const MONITORINFO full_on = monitor_of(n.hwnd);
  const LONG_PTR visible = ::GetWindowLongPtrW(n.hwnd, GWL_STYLE) & WS_VISIBLE;
  ::SetWindowLongPtrW(n.hwnd, GWL_STYLE, windowed_style(n) | visible);
  WINDOWPLACEMENT placement = n.windowed;
  // A placement taken before the window was first shown says "hidden".
  if (placement.showCmd != SW_SHOWMAXIMIZED) placement.showCmd = SW_SHOWNORMAL;
  ::SetWindowPlacement(n.hwnd, &placement);
  ::SetWindowPos(n.hwnd, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  const MONITORINFO now_on = monitor_of(n.hwnd);
  if (placement.showCmd != SW_SHOWMAXIMIZED && !::EqualRect(&now_on.rcWork, &full_on.rcWork)) {
    RECT r{};
    ::GetWindowRect(n.hwnd, &r);
    ::SetWindowPos(n.hwnd, nullptr, full_on.rcWork.left + (r.left - now_on.rcWork.left),
                   full_on.rcWork.top + (r.top - now_on.rcWork.top), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE);
  }
  n.fullscreen = false;
}

// Full screen covers the monitor the window is on now, after a change of that
// monitor's resolution or scaling, or a move to another monitor.
void Win32Host::refit_fullscreen(Native& n) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(n.hwnd, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT& r = monitor.rcMonitor;
  ::SetWindowPos(n.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE);
}

// An element of the page went full screen (requestFullscreen), or left it:
// the small window becomes full screen for it, and comes back when it
// leaves; a window full screen already stays as it is.
void Win32Host::page_fullscreen(Native& n, bool full) {
  if (n.gone || n.hwnd == nullptr) return;
  if (full && !n.fullscreen) {
    enter_fullscreen(n);
    n.fullscreen_for_page = true;
  } else if (!full && n.fullscreen_for_page) {
    n.fullscreen_for_page = false;
    if (n.fullscreen) leave_fullscreen(n);
  }
}

// The engine follows the client area; while the window is minimised it is
// hidden instead of shrunk to nothing, so the page stops drawing and is told
// that it is hidden, and comes back at its size.
void Win32Host::follow_size(Native& n, WPARAM kind) {
  if (!n.engine) return;
  if (kind == SIZE_MINIMIZED) {
    n.engine->set_visible(false);
    return;
  }
  RECT client{};
  ::GetClientRect(n.hwnd, &client);
  n.engine->set_bounds(client);
  n.engine->set_visible(true);
}

Host::LoopEnd Win32Host::do_run(const std::filesystem::path& profile_dir, bool private_mode) {
  runtime_ = win32::make_engine_runtime();
  if (!runtime_ || !runtime_->start(profile_dir, private_mode)) return LoopEnd::failed;
  running_ = true;
  for (auto& [id, n] : natives_) {
    if (!n->gone && n->hwnd == nullptr) realize(*n);
  }
  bool ended_well = true;
  MSG msg;
  while (shown_ > 0) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;  // WM_QUIT
    if (got < 0) {
      ended_well = false;
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  running_ = false;
  runtime_->let_go(kEngineLetGoBound);
  return ended_well && !window_failed_ ? LoopEnd::closed : LoopEnd::failed;
}

bool Win32Host::do_run_script(Window& window, const std::string& script) {
  Native* n = live(window);
  if (n == nullptr || !n->engine) return false;
  return n->engine->run_script(script);
}

bool Win32Host::do_destroy(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return false;
  return ::DestroyWindow(n->hwnd) != 0;
}

std::optional<bool> Win32Host::do_is_fullscreen(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return std::nullopt;
  return n->fullscreen;
}

bool Win32Host::do_toggle_fullscreen(Window& window) {
  Native* n = live(window);
  if (n == nullptr) return false;
  n->fullscreen_for_page = false;  // the game's own choice from now on
  if (n->fullscreen) {
    leave_fullscreen(*n);
  } else {
    enter_fullscreen(*n);
  }
  return true;
}

bool Win32Host::do_resize(Window& window, int width, int height) {
  Native* n = live(window);
  if (n == nullptr) return false;
  const SIZE size = outer_size(windowed_style(*n), width, height, dpi_of(n->hwnd));
  if (n->fullscreen) {
    // Full screen keeps its size; the window takes this one when it leaves.
    RECT& r = n->windowed.rcNormalPosition;
    r.right = r.left + size.cx;
    r.bottom = r.top + size.cy;
    return true;
  }
  return ::SetWindowPos(n->hwnd, nullptr, 0, 0, size.cx, size.cy,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE) != 0;
}

// From the top left of the work area of the window's monitor, so that the
// window stays on the monitor the player is playing on.
bool Win32Host::do_move(Window& window, int x, int y) {
  Native* n = live(window);
  if (n == nullptr) return false;
  const UINT dpi = dpi_of(n->hwnd);
  const RECT work = monitor_of(n->hwnd).rcWork;
  if (n->fullscreen) {
    // A placement counts from the top left of the primary monitor's work area.
    RECT primary{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &primary, 0);
    RECT& r = n->windowed.rcNormalPosition;
    ::OffsetRect(&r, work.left - primary.left + scaled(x, dpi) - r.left,
                 work.top - primary.top + scaled(y, dpi) - r.top);
    return true;
  }
  return ::SetWindowPos(n->hwnd, nullptr, work.left + scaled(x, dpi), work.top + scaled(y, dpi), 0, 0,
                        SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE) != 0;
}

bool Win32Host::do_present(Window& window, const std::string&) {
  Native* n = live(window);
  if (n == nullptr || !::IsWindowVisible(n->hwnd)) return false;
  if (::IsIconic(n->hwnd)) ::ShowWindow(n->hwnd, SW_RESTORE);
  // Allowed: the later start, which the player just gave the foreground,
  // passed it on (AllowSetForegroundWindow) before asking.
  ::SetForegroundWindow(n->hwnd);
  if (n->engine) n->engine->focus();
  return true;
}

std::optional<bool> Win32Host::do_ask_to_end_unresponsive_copy(const std::string& title) {
  const std::wstring text = widen(
      "The game is already running but does not respond\n\nEnd the running game and start it again? What it "
      "has not saved may be lost.");
  const int answer = ::MessageBoxW(nullptr, text.c_str(), widen(title).c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON1 | MB_SETFOREGROUND | MB_TOPMOST);
  if (answer == 0) return std::nullopt;
  return answer == IDYES;
}

void Win32Host::do_wake() {
  ::PostMessageW(dispatch_, kWakeMessage, 0, 0);  // any thread
}

// WebView2's page-side channel, taken once at document start so that a page
// script that replaces it later changes nothing.
std::string Win32Host::bridge_post_expression() const {
  return "(function (w) { return Function.prototype.call.bind(w.postMessage, w); })(window.chrome.webview)";
}

void Win32Host::do_hide(Window& window) {
  if (Native* n = live(window)) ::ShowWindow(n->hwnd, SW_HIDE);
}

// Serves the thread's messages (the engine's among them, so that the page
// can do its part) until `done` holds or `bound` has passed. False when the
// window went meanwhile or the loop was told to quit.
bool Win32Host::serve_until(Native& n, const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!n.gone && !done() && std::chrono::steady_clock::now() < until) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // The last window may have gone in here (its engine lost), and its wake
  // with it: the loop, waiting for a message, is woken again.
  if (shown_ == 0 && running_) do_wake();
  return !n.gone;
}

void Win32Host::end_session(Native& n) {
  // The process may be ended as soon as WM_ENDSESSION returns: the flush and
  // the last saves are waited for here, within the close's bounds, with the
  // window's messages (the engine's among them) still served.
  const auto settled = [&] { return close_settled(*n.window); };
  if (!serve_until(n, settled, kCloseBound)) return;
  ::ShutdownBlockReasonDestroy(n.hwnd);
  ::DestroyWindow(n.hwnd);
}

// The saves now, the game going on: the page's flush, then every save it
// handed over on the disk, before the system's message is answered (what
// follows it, a suspend or the end of the session, may give no more time),
// at most `bound`. A window that is closing has its close's saves already.
void Win32Host::save_within(Native& n, std::chrono::milliseconds bound) {
  // Every window's page has its say, not only the game's.
  const std::vector<Window*> flushed = begin_flush_all(*n.window);
  if (flushed.empty()) return;
  notify_closing(*n.window);
  serve_until(
      n, [&] { return flushes_settled(flushed); }, bound);
}

void Win32Host::Native::engine_message(std::string_view text, std::string_view source) {
  if (!gone) host->handle_message(*window, text, source);
}

void Win32Host::Native::engine_script_done() {
  // The close waits for the page's own word that everything is sent, never
  // for a script's completion: WebView2 does not promise that the messages a
  // script posts arrive before it.
}

void Win32Host::Native::engine_failed() {
  // An engine lost while the game closes ends nothing but the close; a
  // page's window that lost its engine goes, and the game plays on.
  if (opener == nullptr && !host->is_closing(*window)) host->window_failed_ = true;
  if (!gone && hwnd != nullptr) ::DestroyWindow(hwnd);
}

// The page's window.close() closes a window that a page opened, as the
// player's close does; the game's window stays, as on Linux.
void Win32Host::Native::engine_close_asked() {
  if (opener != nullptr && !gone) host->begin_close(*window);
}

// A window of the host's list for a page of the game's own that a page
// opened (Host::open_page_window); none while the opener closes.
void Win32Host::open_own_page(Native& opener, const std::string& uri) {
  if (opener.gone || is_closing(*opener.window)) return;
  opening_ = &opener;
  guarded([&] { open_page_window(*opener.window, uri); });
  opening_ = nullptr;
}

void Win32Host::Native::engine_later(std::function<void()> work) {
  auto later = std::make_unique<Later>(Later{this, std::move(work)});
  if (::PostMessageW(host->dispatch_, kLaterMessage, 0, reinterpret_cast<LPARAM>(later.get()))) {
    later.release();  // the message owns it now
  }
}

LRESULT Win32Host::on_message(Native& n, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      follow_size(n, wparam);
      // Minimised, or back from it (restored, maximised): the game leaves
      // the front or comes back to it.
      if (wparam == SIZE_MINIMIZED) {
        window_shown(*n.window, false);
      } else if (::IsWindowVisible(n.hwnd)) {
        window_shown(*n.window, true);
      }
      return 0;
    case WM_SHOWWINDOW:
      // Sent before the window shows or hides (the close hides it), while
      // IsWindowVisible still says what it was.
      if (lparam == 0) window_shown(*n.window, wparam != FALSE && !::IsIconic(n.hwnd));
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (n.engine) n.engine->parent_moved();
      break;
    case WM_DISPLAYCHANGE:
      if (n.fullscreen) refit_fullscreen(n);
      break;
    case WM_SETFOCUS:
      if (n.engine) n.engine->focus();
      return 0;
    case WM_DPICHANGED:
      if (n.fullscreen) {
        refit_fullscreen(n);
      } else {
        const RECT& r = *reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(n.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    case WM_CLOSE:
      // The shared close: hidden at once, destroyed once the page has had its
      // say; the loop goes on meanwhile, so the page's bridge calls are
      // served. A second request while it runs changes nothing.
      begin_close(*n.window);
      return 0;
    case WM_QUERYENDSESSION:
      // Log-off, shutdown or restart may come: the page's flush and the
      // saves are done before the answer, with the reason shown while they
      // run. The engine's processes, which end at their own question, are
      // asked after the game (the engine's start sees to it): the page still
      // lives now. Nothing closes: the end may still be called off, and the
      // page is then as it was.
      // The game's window asks every window's page (the closing hook
      // flushes them all).
      if (n.opener != nullptr) return TRUE;
      ::ShutdownBlockReasonCreate(n.hwnd, kSavingReason);
      save_within(n, kQuerySaveBound);
      if (!n.gone) ::ShutdownBlockReasonDestroy(n.hwnd);
      return TRUE;
    case WM_ENDSESSION:
      // Called off: the game goes on, window and page as they were.
      if (wparam == FALSE) return 0;
      // The session ends: the close, with the window kept on the screen
      // until the last saves are written, so that the system can name the
      // game and why it waits.
      hold_for_session(*n.window);
      begin_close(*n.window);
      if (!close_settled(*n.window)) ::ShutdownBlockReasonCreate(n.hwnd, kSavingReason);
      end_session(n);
      return 0;
    case WM_POWERBROADCAST:
      // The machine is about to sleep: the saves first, in the time it
      // gives. Where it sleeps in modern standby, that word may come late or
      // not at all; the display's end is where it begins. The game's window
      // saves every window's page.
      if (n.opener != nullptr) return TRUE;
      if (wparam == PBT_APMSUSPEND) {
        save_within(n, kSuspendSaveBound);
      } else if (wparam == PBT_POWERSETTINGCHANGE) {
        const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lparam);
        if (setting != nullptr && ::IsEqualGUID(setting->PowerSetting, kDisplayState) &&
            setting->DataLength >= sizeof(DWORD) && *reinterpret_cast<const DWORD*>(setting->Data) == 0) {
          save_within(n, kSuspendSaveBound);
        }
      }
      return TRUE;
    case WM_SYSCOMMAND:
      // The system asks the window in front before it starts the screen
      // saver or lets the display sleep, which the display kept on
      // (SetThreadExecutionState) does not stop: a game played with a
      // gamepad gives it no input for long. Refused while the game is in
      // front; minimised or closing, it is let through.
      if ((wparam & 0xFFF0) == SC_SCREENSAVE || (wparam & 0xFFF0) == SC_MONITORPOWER) {
        if (::IsWindowVisible(n.hwnd) && !::IsIconic(n.hwnd) && !is_closing(*n.window)) return 0;
        return screen_saver_default(n.hwnd, message, wparam, lparam);
      }
      break;
    case WM_DESTROY:
      n.gone = true;
      if (n.suspend_notice != nullptr) ::UnregisterSuspendResumeNotification(n.suspend_notice);
      if (n.display_notice != nullptr) ::UnregisterPowerSettingNotification(n.display_notice);
      if (n.engine) n.engine->close();
      notify_destroyed(*n.window);
      // The loop ends once no window is left; the wake makes sure it looks.
      // (No WM_QUIT: one left unread would end the thread's next loop at once.)
      if (--shown_ == 0 && running_) do_wake();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(n.hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32Host::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* n = static_cast<Native*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    n->hwnd = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n));
  }
  auto* n = reinterpret_cast<Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (n == nullptr || n->gone) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return guarded(LRESULT{0}, [&] { return n->host->on_message(*n, message, wparam, lparam); });
}

LRESULT CALLBACK Win32Host::dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* host = static_cast<Win32Host*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
  }
  if (message == kWakeMessage) {
    if (auto* host = reinterpret_cast<Win32Host*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      host->run_pending();
    return 0;
  }
  if (message == kLaterMessage) {
    const std::unique_ptr<Later> later(reinterpret_cast<Later*>(lparam));
    if (later->native->gone) return 0;  // the window went first
    guarded(later->work);
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

namespace win32 {

DefaultWindowCall replace_screen_saver_default(DefaultWindowCall call) {
  const DefaultWindowCall replaced = screen_saver_default;
  screen_saver_default = call;
  return replaced;
}

}  // namespace win32

std::unique_ptr<Host> make_platform_host() {
  auto host = std::make_unique<Win32Host>();
  if (!host->init()) return nullptr;
  return host;
}

}  // namespace vtl
