// The web engine of the Windows host: the WebView2 runtime, behind the seam in
// engine_win32.h. Everything runs on the GUI thread (a single-threaded COM
// apartment); WebView2 calls its handlers there too.

#include "webview2/engine_webview2.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "host/browser_gate.h"
#include "host/console_relay.h"
#include "host/engine_win32.h"
#include "host/host.h"
#include "host/languages.h"
#include "host/page_keeper.h"
#include "webview2/timers_win32.h"
#include "webview2/webview2_com.h"

namespace vtl::win32 {
namespace {

using com::ComPtr;
using com::CoString;

// Behind the page until its first frame (alpha, red, green, blue): black, as
// the window's own background, so that a dark game never flashes light. From
// the page's first frame on, white behind a page that sets no background, as
// a browser shows it: WebView2 shows the one colour both before the page has
// drawn and behind what it leaves transparent.
constexpr COREWEBVIEW2_COLOR kBackground{255, 0, 0, 0};
constexpr COREWEBVIEW2_COLOR kPageBackground{255, 255, 255, 255};

// Runs a handler body under the one guard: nothing may leave a WebView2
// callback, which answers S_OK whatever happened.
template <typename Body>
HRESULT guarded(Body&& body) noexcept {
  vtl::guarded(std::forward<Body>(body));
  return S_OK;
}

// The options the environment is created with. The loader reads them during
// the call that creates the environment.
class EnvironmentOptions final : public com::Object<ICoreWebView2EnvironmentOptions> {
 public:
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return get(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    return put(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return get(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return get(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return put(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    single_sign_on_ = value;
    return S_OK;
  }

 private:
  static HRESULT get(const std::wstring& field, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = com::co_string(field);
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT put(std::wstring& field, LPCWSTR value) {
    return guarded([&] { field = value != nullptr ? value : L""; });
  }

  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_ = kTargetRuntimeVersion;
  BOOL single_sign_on_ = FALSE;
};

struct EngineState;
void open_later(const std::shared_ptr<EngineState>& state, std::wstring_view uri);

struct RuntimeState;

// One window's engine, shared with the handlers that WebView2 holds, so that a
// late callback finds it closed instead of gone.
struct EngineState {
  explicit EngineState(const WebView2Loader& with)
      : loader(with), keeper([now = with.now_ms] { return std::chrono::milliseconds(now()); }) {}

  HWND hwnd = nullptr;
  EngineSetup setup;
  EngineEvents* events = nullptr;
  WebView2Loader loader;
  std::weak_ptr<RuntimeState> runtime;
  bool closed = false;
  bool failed = false;  // given up on; the player has been told
  bool lost = false;    // the browser process ended; waiting for a new one
  bool want_focus = false;
  bool visible = true;
  RECT bounds{};
  bool relay_console = false;  // developer mode: the page's console lines go to loader.console_line
  // Keeping the page alive (host/page_keeper.h). With it: whether a probe
  // script is out to a page that does not answer, and whether the hang
  // question is on the screen; the navigation id of the watched load of the
  // game's address once it has started, and the start's pending pause or
  // watchdog (0 for none).
  PageKeeper keeper;
  bool probing = false;
  bool asking = false;
  bool start_id_known = false;
  UINT64 start_id = 0;
  Timers timers;  // the start's (kStartTimer)
  // Which navigations elsewhere open the player's browser: the window takes
  // no input of its own (the runtime's does), so one at a time, on the
  // runtime's word that the player started it.
  BrowserGate browser{false};
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
};

// The controller's background, where it has one.
void paint(const EngineState& state, COREWEBVIEW2_COLOR color) {
  if (const auto controller2 = com::query<ICoreWebView2Controller2>(state.controller.Get()))
    controller2->put_DefaultBackgroundColor(color);
}

// What the runtime shares with the environment's completion handler, which
// may come after the runtime has gone, and with its engines.
struct RuntimeState {
  WebView2Loader loader;
  std::filesystem::path profile_dir;
  bool private_mode = false;
  bool gone = false;
  bool failed = false;
  bool recreated = false;  // the environment has been made once more after its browser ended
  ComPtr<ICoreWebView2Environment> env;
  std::vector<std::shared_ptr<EngineState>> waiting;  // for the environment
  std::vector<std::weak_ptr<EngineState>> engines;    // every engine attached
  // The environment's browser process runs: from the environment's making
  // until its BrowserProcessExited, which WebView2 raises once that process
  // and every one it started have ended and let go of the profile folder.
  bool browser_running = false;
  bool remake_when_exited = false;  // the browser failed: a new environment once it has gone
  // The profile folder refused (another browser, of this run or of one
  // before, still holds it): since when, and how often it was tried again.
  std::optional<ULONGLONG> refused_since;
  int refusals = 0;
  Timers timers;  // before the environment is made anew (kRemakeTimer)
};

// The timers' ids, each in its owner's own Timers.
constexpr UINT_PTR kStartTimer = 1;   // an engine's: the start's pause or watchdog
constexpr UINT_PTR kRemakeTimer = 1;  // the runtime's: the environment made anew

// A browser process that is ending still holds the profile folder: a new
// environment on it fails, at its making or at its first controller, with
// ERROR_INVALID_STATE (or ERROR_BUSY) until that process has gone. The same
// codes come for a folder in use by engines started with other options, for
// good.
bool folder_in_use(HRESULT code) {
  return code == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) || code == HRESULT_FROM_WIN32(ERROR_BUSY);
}

// Made anew after a pause that doubles from the first, the folder is waited
// for this long in all before the player is told; a browser that failed is
// waited for this long before the environment is made anew all the same.
constexpr ULONGLONG kRefusedPause = 100;
constexpr ULONGLONG kRefusedPatience = 10'000;
constexpr ULONGLONG kBrowserExitWait = 5'000;

// Before every program at the default level (0x280), where the engine's
// processes are.
constexpr DWORD kShutdownLevel = 0x3FF;

void set_up_view(const std::shared_ptr<EngineState>& state, ICoreWebView2Controller* made);

// What the player is told for a failure that WebView2 reported as `code`.
Trouble trouble_of(HRESULT code) {
  switch (code) {
    case E_ACCESSDENIED:
      return Trouble::profile_not_writable;
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
      return Trouble::runtime_missing;  // no runtime that fits, or it went away since the check
    case HRESULT_FROM_WIN32(ERROR_INVALID_STATE):
    case HRESULT_FROM_WIN32(ERROR_BUSY):
      return Trouble::profile_in_use;
    default:
      return Trouble::engine_failed;
  }
}

// Gives up on the window's engine: the player is told why, then the window
// closes. Once per engine, from the window's loop.
void give_up(const std::shared_ptr<EngineState>& state, TroubleReport report) {
  if (state->closed || state->failed) return;
  state->failed = true;
  if (state->events->engine_closing()) {
    // The game is closing: no box to wait on, the window just goes.
    state->events->engine_later([state] {
      if (!state->closed) state->events->engine_failed();
    });
    return;
  }
  state->events->engine_later([state, report]() mutable {
    if (state->closed) return;
    report.owner = state->hwnd;
    state->loader.tell(report);
    if (!state->closed) state->events->engine_failed();
  });
}

// Keeping the page alive (host/page_keeper.h): the engine feeds the window's
// keeper the page's events and does what it answers.
void act(const std::shared_ptr<EngineState>& state, const PageKeeper::Actions& actions);

// Feeds the window's keeper one event of its page; the window's close first,
// once it has begun (the window tells it when asked). Nothing once the engine
// is closed, given up on, or lost.
template <typename Event>
void keep(const std::shared_ptr<EngineState>& state, Event&& event) {
  if (state->closed || state->failed || !state->webview) return;
  if (!state->keeper.closing() && state->events->engine_closing()) act(state, state->keeper.close_begun());
  act(state, event(state->keeper));
}

void cancel_start_timer(EngineState& state) {
  state.timers.cancel(kStartTimer);
}

void set_start_timer(const std::shared_ptr<EngineState>& state, std::chrono::milliseconds after) {
  // The state owns its timers: the work holds it weakly, or it would keep
  // itself alive.
  state->timers.set(kStartTimer, after, [weak = std::weak_ptr(state)] {
    if (const std::shared_ptr<EngineState> state = weak.lock()) {
      keep(state, [](PageKeeper& keeper) { return keeper.timer_fired(PageKeeper::Timer::start); });
    }
  });
}

HRESULT make_environment(const std::shared_ptr<RuntimeState>& shared);
void remake_environment(const std::shared_ptr<RuntimeState>& runtime);

void cancel_runtime_timer(RuntimeState& runtime) {
  runtime.timers.cancel(kRemakeTimer);
}

void set_runtime_timer(const std::shared_ptr<RuntimeState>& runtime, ULONGLONG after) {
  runtime->timers.set(kRemakeTimer, std::chrono::milliseconds(after), [weak = std::weak_ptr(runtime)] {
    if (const std::shared_ptr<RuntimeState> runtime = weak.lock()) remake_environment(runtime);
  });
}

// Tells every engine waiting for the environment why it cannot have one.
void give_up_waiting(RuntimeState& runtime, HRESULT code) {
  std::vector<std::shared_ptr<EngineState>> waiting;
  waiting.swap(runtime.waiting);
  for (auto& state : waiting) {
    if (state->lost) {
      give_up(state, trouble_report(Trouble::engine_lost, code));
    } else {
      give_up(state, trouble_report(trouble_of(code), code, runtime.profile_dir.wstring()));
    }
  }
}

// The profile folder was refused as in use (folder_in_use): the engines
// waiting for the environment have a new one after a pause that doubles each
// time, the environment on the refused folder let go; once kRefusedPatience
// has passed since the first refusal, the player is told, the folder named.
void folder_refused(const std::shared_ptr<RuntimeState>& runtime, HRESULT code) {
  runtime->env.Reset();
  runtime->browser_running = false;
  if (runtime->timers.pending(kRemakeTimer)) return;  // already to be made anew
  const ULONGLONG now = runtime->loader.now_ms();
  if (!runtime->refused_since) runtime->refused_since = now;
  const ULONGLONG waited = now - *runtime->refused_since;
  if (runtime->gone || waited >= kRefusedPatience) {
    runtime->failed = true;
    give_up_waiting(*runtime, code);
    return;
  }
  const ULONGLONG pause = kRefusedPause << std::min(runtime->refusals, 8);
  ++runtime->refusals;
  set_runtime_timer(runtime, std::min(pause, kRefusedPatience - waited));
}

// Makes the environment anew for the engines waiting for it.
void remake_environment(const std::shared_ptr<RuntimeState>& runtime) {
  cancel_runtime_timer(*runtime);
  runtime->remake_when_exited = false;
  runtime->env.Reset();
  runtime->browser_running = false;
  if (runtime->gone) return;
  if (const HRESULT made = make_environment(runtime); FAILED(made)) give_up_waiting(*runtime, made);
}

// The hang question, from the window's loop: the player is asked while the
// window's messages are served, and the question closes by itself (as Wait)
// once the keeper has taken it away.
void ask(const std::shared_ptr<EngineState>& state) {
  // The question on the screen serves: taken away and asked again before it
  // had seen that and closed.
  if (state->asking) return;
  state->asking = true;
  const bool reload =
      state->loader.ask_reload(state->hwnd, [state] { return state->keeper.asking() && !state->closed; });
  state->asking = false;
  keep(state, [reload](PageKeeper& keeper) {
    return keeper.answered(reload ? PageKeeper::Answer::reload : PageKeeper::Answer::wait);
  });
}

void act(const std::shared_ptr<EngineState>& state, const PageKeeper::Actions& actions) {
  using Kind = PageKeeper::Action::Kind;
  for (const PageKeeper::Action& action : actions) {
    if (state->closed || state->failed || !state->webview) return;
    switch (action.kind) {
      case Kind::load:
        // Its navigation's id comes with its start (NavigationStarting); black
        // again until the page's first frame.
        state->start_id_known = false;
        paint(*state, kBackground);
        state->webview->Navigate(widen(state->setup.url).c_str());
        break;
      case Kind::arm:
        // No timer for a hang: WebView2 reports a hung page again every few
        // seconds while it lasts, and the report once it is due asks.
        if (action.timer == PageKeeper::Timer::start) set_start_timer(state, action.after);
        break;
      case Kind::disarm:
        if (action.timer == PageKeeper::Timer::start) cancel_start_timer(*state);
        break;
      case Kind::ask:
        ask(state);
        break;
      case Kind::close_question:
        break;  // the question sees it (PageKeeper::asking) and closes by itself
      case Kind::reload:
        // Loaded anew in place, watched as the first load was.
        state->probing = false;
        keep(state, [](PageKeeper& keeper) { return keeper.load_asked(); });
        break;
      case Kind::give_up:
      case Kind::end_window:
        // The box tells of a crash for either; while the game closes, the
        // window goes without one (give_up).
        give_up(state, trouble_report(Trouble::page_keeps_failing));
        break;
    }
  }
}

// The page's process crashed: the keeper brings the game's page back, at its
// first address (the same progress in the query), a few times a minute at
// most, and not inside a close. What the page handed to the bridge before is
// not lost: the bridge's calls run on apart from the page.
void reload_page(const std::shared_ptr<EngineState>& state) {
  keep(state, [](PageKeeper& keeper) { return keeper.process_gone(); });
}

// Its process reported the page unresponsive, which it goes on doing every
// few seconds until the page answers: a long script, or a busy computer
// loading a big game. The page keeps running; a probe script, answered once
// the page answers again, ends the hang. Only a page that has not answered
// for long is offered to the player to load again, who may wait instead;
// the game never ends for a hang.
void page_unresponsive(const std::shared_ptr<EngineState>& state) {
  if (state->closed || state->failed || !state->webview) return;
  if (!state->probing) {
    const auto answered =
        com::handler<ICoreWebView2ExecuteScriptCompletedHandler>([state](HRESULT, LPCWSTR) -> HRESULT {
          return guarded([&] {
            state->probing = false;
            keep(state, [](PageKeeper& keeper) { return keeper.responsive(); });
          });
        });
    const HRESULT probe = answered ? state->webview->ExecuteScript(L"0", answered.Get()) : E_OUTOFMEMORY;
    state->probing = SUCCEEDED(probe);
  }
  keep(state, [](PageKeeper& keeper) { return keeper.unresponsive_reported(); });
}

// The player's browser is started from the window's loop: a navigation or new
// window handler must not wait for the shell.
void open_later(const std::shared_ptr<EngineState>& state, std::wstring_view uri) {
  state->events->engine_later([state, target = std::wstring(uri)] {
    if (!state->closed) state->loader.open_in_browser(target.c_str());
    state->browser.opened();
  });
}

// Whether the runtime says that the player's click or key started what `args`
// tells of; no answer is no.
template <typename Args>
bool by_the_player(Args* args) {
  BOOL by_user = FALSE;
  return SUCCEEDED(args->get_IsUserInitiated(&by_user)) && by_user != FALSE;
}

// The browser process ended and took the window's view with it: the
// environment is made again once per run, and every window's view with it;
// the second time the player is told. WebView2 asks that the folder be used
// again only after BrowserProcessExited (the failed browser's other processes
// still hold it): the new environment waits for it, a while at most.
void recover_engine(const std::shared_ptr<EngineState>& state) {
  if (state->closed || state->failed || state->lost) return;
  const std::shared_ptr<RuntimeState> runtime = state->runtime.lock();
  if (!runtime || runtime->gone || runtime->recreated || state->events->engine_closing()) {
    give_up(state, trouble_report(Trouble::engine_lost));
    return;
  }
  runtime->recreated = true;
  for (const auto& weak : runtime->engines) {
    const std::shared_ptr<EngineState> engine = weak.lock();
    if (!engine || engine->closed || engine->failed) continue;
    engine->lost = true;
    engine->controller.Reset();
    engine->webview.Reset();
    runtime->waiting.push_back(engine);
  }
  if (runtime->env && runtime->browser_running) {
    runtime->remake_when_exited = true;
    set_runtime_timer(runtime, kBrowserExitWait);
    return;
  }
  remake_environment(runtime);
}

// A process of the runtime crashed or hung; what to do is done from the loop
// (a question to the player among it).
void process_failed(const std::shared_ptr<EngineState>& state, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      state->events->engine_later([state] { reload_page(state); });
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      state->events->engine_later([state] { page_unresponsive(state); });
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      state->events->engine_later([state] { recover_engine(state); });
      return;
    default:
      return;  // frames, the GPU and helper processes come back by themselves
  }
}

void create_controller(const std::shared_ptr<EngineState>& state, ICoreWebView2Environment* env,
                       bool private_mode) {
  auto done = com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [state](HRESULT result, ICoreWebView2Controller* made) -> HRESULT {
        return guarded([&] {
          if (state->closed) {
            if (made != nullptr) made->Close();
            return;
          }
          const std::shared_ptr<RuntimeState> runtime = state->runtime.lock();
          if (runtime && folder_in_use(result)) {
            runtime->waiting.push_back(state);
            folder_refused(runtime, result);
            return;
          }
          if (FAILED(result) || made == nullptr) {
            give_up(state, trouble_report(trouble_of(result), FAILED(result) ? result : E_POINTER,
                                          runtime ? runtime->profile_dir.wstring() : std::wstring()));
            return;
          }
          if (runtime) {
            runtime->refused_since.reset();
            runtime->refusals = 0;
          }
          state->lost = false;
          set_up_view(state, made);
        });
      });
  HRESULT hr = E_FAIL;
  if (private_mode) {
    // Nothing kept: an InPrivate profile (runtimes from 101 on).
    const ComPtr<ICoreWebView2Environment10> env10 = com::query<ICoreWebView2Environment10>(env);
    ComPtr<ICoreWebView2ControllerOptions> options;
    if (env10 && done && SUCCEEDED(env10->CreateCoreWebView2ControllerOptions(options.GetAddressOf())) &&
        SUCCEEDED(options->put_IsInPrivateModeEnabled(TRUE))) {
      hr = env10->CreateCoreWebView2ControllerWithOptions(state->hwnd, options.Get(), done.Get());
    }
  } else if (done) {
    hr = env->CreateCoreWebView2Controller(state->hwnd, done.Get());
  }
  if (SUCCEEDED(hr)) return;
  const std::shared_ptr<RuntimeState> runtime = state->runtime.lock();
  if (runtime && folder_in_use(hr)) {
    runtime->waiting.push_back(state);
    folder_refused(runtime, hr);
    return;
  }
  give_up(state,
          trouble_report(trouble_of(hr), hr, runtime ? runtime->profile_dir.wstring() : std::wstring()));
}

// Developer mode: VTL_DEVTOOLS=1 in the environment turns the developer
// tools and the engine menu on in release builds too, and copies the page's
// console to loader.console_line.
bool developer_mode() {
  wchar_t value[4] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"VTL_DEVTOOLS", value, 4);
  return length == 1 && value[0] == L'1';
}

// Puts `scripts` in place to run at every document's creation, before any
// page script, one after the other in their order, and loads the page once
// the last is in place.
void add_scripts_then_load(const std::shared_ptr<EngineState>& state,
                           std::shared_ptr<const std::vector<std::wstring>> scripts, std::size_t next) {
  if (state->closed || !state->webview) return;
  if (next == scripts->size()) {
    keep(state, [](PageKeeper& keeper) { return keeper.load_asked(); });
    return;
  }
  const std::wstring& script = (*scripts)[next];
  const HRESULT added = state->webview->AddScriptToExecuteOnDocumentCreated(
      script.c_str(),
      com::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([state, scripts, next](
                                                                                         HRESULT result,
                                                                                         LPCWSTR) -> HRESULT {
        return guarded([&] {
          if (state->closed) return;
          if (FAILED(result) || !state->webview) {
            give_up(state, trouble_report(Trouble::engine_failed, FAILED(result) ? result : E_POINTER));
            return;
          }
          add_scripts_then_load(state, scripts, next + 1);
        });
      }).Get());
  if (FAILED(added)) give_up(state, trouble_report(Trouble::engine_failed, added));
}

// A string that the top-level page posted: developer mode's console line, or
// a message for the shared layer, which checks the bridge's envelope.
HRESULT on_web_message(const std::shared_ptr<EngineState>& state, ICoreWebView2* sender,
                       ICoreWebView2WebMessageReceivedEventArgs* args) {
  return guarded([&] {
    if (state->closed) return;
    // Strings only, from the top-level page: the sender must be the
    // document the view shows, and the shared layer checks its origin.
    CoString source;
    CoString page;
    CoString text;
    if (FAILED(args->TryGetWebMessageAsString(text.out()))) return;
    const std::string message = narrow(text.view());
    // Developer mode's console lines are the engine's own, whatever
    // follows the mark: never a bridge call.
    if (state->relay_console && !message.empty() && message.front() == kConsoleMark) {
      state->loader.console_line(std::string_view(message).substr(1));
      return;
    }
    if (message.size() == 1 && message.front() == kFirstFrameMark) {
      paint(*state, kPageBackground);
      return;
    }
    if (FAILED(args->get_Source(source.out())) || FAILED(sender->get_Source(page.out()))) return;
    const std::string page_uri = narrow(page.view());
    if (origin_of(narrow(source.view())) != state->setup.origin) return;
    state->events->engine_message(message, page_uri);
  });
}

// A top-level navigation begins: the player's back and forward are refused in
// release builds, the start's load is known by its id, and a page elsewhere
// shows only the game's own origin: a page elsewhere opens in the player's
// browser instead when the player asked for it.
HRESULT on_navigation_starting(const std::shared_ptr<EngineState>& state,
                               ICoreWebView2NavigationStartingEventArgs* args) {
  return guarded([&] {
    if (state->closed) return;
    if (state->loader.release) {
      // The player's back and forward (the mouse's side buttons, which
      // are no accelerator keys) would throw away the running game; the
      // page's own history calls are its business.
      const auto args3 = com::query<ICoreWebView2NavigationStartingEventArgs3>(args);
      COREWEBVIEW2_NAVIGATION_KIND kind{};
      BOOL by_user = FALSE;
      if (args3 && SUCCEEDED(args3->get_NavigationKind(&kind)) &&
          kind == COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD &&
          SUCCEEDED(args->get_IsUserInitiated(&by_user)) && by_user) {
        args->put_Cancel(TRUE);
        return;
      }
    }
    CoString uri;
    if (FAILED(args->get_Uri(uri.out()))) {
      args->put_Cancel(TRUE);  // no address, no origin: not the game's
      return;
    }
    UINT64 id = 0;
    if (state->keeper.watching_load() && !state->start_id_known && narrow(uri.view()) == state->setup.url &&
        SUCCEEDED(args->get_NavigationId(&id))) {
      state->start_id_known = true;
      state->start_id = id;
    }
    // Only the game's own origin is shown in the window: a page elsewhere
    // goes to the player's browser, any other address (a user part, data:,
    // about:) nowhere.
    const PageAt at = page_at(narrow(uri.view()), state->setup.origin);
    if (at != PageAt::own) args->put_Cancel(TRUE);
    // Neither the window nor the browser follows a script or a frame there.
    if (at == PageAt::web && state->browser.may_open(by_the_player(args))) open_later(state, uri.view());
  });
}

// The page asks for a window (window.open, a link with a target): a page of
// the game's own opens in a window of the host's list, with a view of its
// own on the same environment, made from the loop; a page elsewhere that the
// player asked for opens in the player's browser; anything else nowhere.
// Marked handled with no NewWindow given, so the runtime opens no window of
// its own, and the opener's script gets a window that is closed at once, no
// handle on the new page: a view the runtime ties to its opener would share
// its opener's scripts, and the bridge could not tell the two pages apart.
HRESULT on_new_window(const std::shared_ptr<EngineState>& state,
                      ICoreWebView2NewWindowRequestedEventArgs* args) {
  return guarded([&] {
    if (state->closed) return;
    CoString uri;
    if (SUCCEEDED(args->get_Uri(uri.out()))) {
      const std::string target = narrow(uri.view());
      const PageAt at = page_at(target, state->setup.origin);
      if (at == PageAt::own && !state->events->engine_closing()) {
        state->events->engine_later([state, target] {
          if (!state->closed) state->events->engine_open_window(target);
        });
      } else if (at == PageAt::web && state->browser.may_open(by_the_player(args))) {
        open_later(state, uri.view());
      }
    }
    args->put_Handled(TRUE);
  });
}

// The page's window.close(), where the runtime lets a script close its
// window: the host closes it as the player's close does, from the loop.
HRESULT on_close_asked(const std::shared_ptr<EngineState>& state) {
  return guarded([&] {
    if (state->closed) return;
    state->events->engine_later([state] {
      if (!state->closed) state->events->engine_close_asked();
    });
  });
}

// A navigation's new document has come (its commit): the start's load has
// shown the game's page, and its watch ends, as on Linux; the page's onload,
// which NavigationCompleted waits for, may take long on a big page. The
// engine's error page of a load that failed is no such commit.
HRESULT on_content_loading(const std::shared_ptr<EngineState>& state,
                           ICoreWebView2ContentLoadingEventArgs* args) {
  return guarded([&] {
    if (state->closed || !state->keeper.watching_load()) return;
    BOOL error_page = FALSE;
    UINT64 id = 0;
    if (FAILED(args->get_IsErrorPage(&error_page)) || error_page) return;
    if (state->start_id_known && (FAILED(args->get_NavigationId(&id)) || id != state->start_id)) return;
    keep(state, [](PageKeeper& keeper) { return keeper.load_shown(); });
  });
}

// A navigation has ended: the page answers again, and the start's load is
// shown, or failed and is made again.
HRESULT on_navigation_completed(const std::shared_ptr<EngineState>& state,
                                ICoreWebView2NavigationCompletedEventArgs* args) {
  return guarded([&] {
    // The page answers: whatever hung is over.
    state->probing = false;
    keep(state, [](PageKeeper& keeper) { return keeper.responsive(); });
    // The load of the game's address shows the page once completed.
    if (state->closed || !state->keeper.watching_load()) return;
    BOOL success = FALSE;
    if (FAILED(args->get_IsSuccess(&success))) return;
    UINT64 id = 0;
    if (success) {
      keep(state, [](PageKeeper& keeper) { return keeper.load_shown(); });
    } else if (state->start_id_known && SUCCEEDED(args->get_NavigationId(&id)) && id == state->start_id) {
      // The game's address failed before it was shown: the engine's
      // error page would stay in the game's place.
      keep(state, [](PageKeeper& keeper) { return keeper.load_failed(); });
    }
  });
}

// The page opens a dialog of its own: the engine's are off, and the player is
// asked from the window's loop in the game's box; the page waits for the
// answer (a deferral).
HRESULT on_script_dialog(const std::shared_ptr<EngineState>& state,
                         ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  return guarded([&] {
    if (state->closed) return;
    ScriptDialog dialog;
    CoString message;
    CoString text;
    ComPtr<ICoreWebView2Deferral> deferral;
    if (FAILED(args->get_Kind(&dialog.kind)) || FAILED(args->get_Message(message.out())) ||
        FAILED(args->GetDeferral(deferral.GetAddressOf())))
      return;
    if (SUCCEEDED(args->get_DefaultText(text.out()))) dialog.default_text = text.view();
    dialog.message = message.view();
    const ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs> asked(args);
    state->events->engine_later([state, dialog, asked, deferral] {
      std::wstring answer = dialog.default_text;
      if (!state->closed && state->loader.ask_script_dialog(state->hwnd, dialog, answer)) {
        if (dialog.kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT) asked->put_ResultText(answer.c_str());
        asked->Accept();
      }
      deferral->Complete();
    });
  });
}

// Downloads the player sees: a file the page hands over (an <a download>
// link, a Blob of a game's "export" button) is never written in silence, as
// on Linux. The engine's own download UI never shows; the player's save
// dialog asks where, over the game's window, in their Downloads folder, with
// the name the page suggested; where there is no window to ask over (the
// game is closing), the file goes to the Downloads folder under a name that
// replaces nothing, and a notice names it.

// The player's Downloads folder; empty when Windows names none.
std::wstring downloads_folder() {
  PWSTR folder = nullptr;
  std::wstring path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_CREATE, nullptr, &folder))) path = folder;
  ::CoTaskMemFree(folder);
  return path;
}

// The runtime's path for the download, whose last part is the name the page
// suggested: only that part counts.
std::wstring file_name_of(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == L"." || name == L"..") name = L"download";
  return name;
}

// `name` in `folder`, or "(2) name" and on, as on Linux, so that nothing is
// replaced.
std::wstring unused_path(const std::wstring& folder, const std::wstring& name) {
  const std::wstring base = folder.empty() || folder.back() == L'\\' ? folder : folder + L'\\';
  std::wstring path = base + name;
  for (int i = 2; ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES && i < 1000; ++i) {
    path = base + L"(" + std::to_wstring(i) + L") " + name;
  }
  return path;
}

// The dialog's title for a suggested name, as on Linux: what a player (and a
// test, by the window's name) finds it by.
std::wstring save_dialog_title(const std::wstring& name) {
  return L"Save \u201c" + name + L"\u201d";
}

// Asks the player where to save `name`, in the save dialog over `owner`,
// which asks again before it replaces a file. The path chosen; empty after
// Cancel; nullopt when no dialog could be shown.
std::optional<std::wstring> ask_where(HWND owner, const std::wstring& name) {
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                reinterpret_cast<void**>(dialog.GetAddressOf())))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                     FOS_NOCHANGEDIR);
  const std::wstring title = save_dialog_title(name);
  dialog->SetTitle(title.c_str());
  ComPtr<IShellItem> folder;
  if (const std::wstring downloads = downloads_folder();
      !downloads.empty() &&
      SUCCEEDED(::SHCreateItemFromParsingName(downloads.c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(folder.GetAddressOf())))) {
    dialog->SetFolder(folder.Get());
  }
  dialog->SetFileName(name.c_str());
  const HRESULT shown = dialog->Show(owner);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::wstring();
  ComPtr<IShellItem> chosen;
  PWSTR path = nullptr;
  if (FAILED(shown) || FAILED(dialog->GetResult(chosen.GetAddressOf())) || !chosen ||
      FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    return std::nullopt;
  }
  std::wstring result(path != nullptr ? path : L"");
  ::CoTaskMemFree(path);
  if (result.empty()) return std::nullopt;
  return result;
}

// A download's decision, once made: the deferral completed whatever became of
// the work (dropped with the window: cancelled, nothing written).
class DownloadDecision {
 public:
  DownloadDecision(ComPtr<ICoreWebView2DownloadStartingEventArgs> args,
                   ComPtr<ICoreWebView2Deferral> deferral)
      : args_(std::move(args)), deferral_(std::move(deferral)) {}
  DownloadDecision(const DownloadDecision&) = delete;
  DownloadDecision& operator=(const DownloadDecision&) = delete;
  ~DownloadDecision() { cancel(); }

  void save_to(const std::wstring& path) {
    if (!deferral_) return;
    args_->put_ResultFilePath(path.c_str());
    complete();
  }
  void cancel() {
    if (!deferral_) return;
    args_->put_Cancel(TRUE);
    complete();
  }

 private:
  void complete() {
    deferral_->Complete();
    deferral_.Reset();
  }

  ComPtr<ICoreWebView2DownloadStartingEventArgs> args_;
  ComPtr<ICoreWebView2Deferral> deferral_;
};

// Whether the player can be asked over the game's window: it is there and
// shown, and the game is not closing.
bool window_to_ask_over(const EngineState& state) {
  return !state.closed && ::IsWindow(state.hwnd) && ::IsWindowVisible(state.hwnd) &&
         !state.events->engine_closing();
}

// Decides where the download goes, from the window's loop: the dialog is
// modal, and runs a loop of its own that no engine callback may be inside.
void decide_download(const std::shared_ptr<EngineState>& state, DownloadDecision& decision,
                     const std::wstring& name) {
  if (window_to_ask_over(*state)) {
    const std::optional<std::wstring> chosen = ask_where(state->hwnd, name);
    if (chosen && chosen->empty()) {
      decision.cancel();  // the player said no: nothing is written
      return;
    }
    if (chosen) {
      decision.save_to(*chosen);  // the dialog has asked before replacing a file
      return;
    }
    // No dialog to be had: never silent all the same.
  }
  const std::wstring path = unused_path(downloads_folder(), name);
  decision.save_to(path);
  state->loader.tell_saved(path);
}

HRESULT on_download(const std::shared_ptr<EngineState>& state, ICoreWebView2DownloadStartingEventArgs* args) {
  return guarded([&] {
    // Never the engine's own download UI over the game.
    args->put_Handled(TRUE);
    CoString suggested;
    ComPtr<ICoreWebView2Deferral> deferral;
    if (state->closed || FAILED(args->get_ResultFilePath(suggested.out())) ||
        FAILED(args->GetDeferral(deferral.GetAddressOf())) || !deferral) {
      args->put_Cancel(TRUE);  // nobody to tell of it
      return;
    }
    // The runtime reads the decision once the deferral is completed; the
    // download goes on meanwhile.
    auto decision = std::make_shared<DownloadDecision>(ComPtr<ICoreWebView2DownloadStartingEventArgs>(args),
                                                       std::move(deferral));
    state->events->engine_later([state, decision, name = file_name_of(suggested.view())] {
      decide_download(state, *decision, name);
    });
  });
}

// The page asks for a permission (camera, microphone, location,
// notifications, the clipboard, ...): refused, as WebKitGTK refuses a request
// that nobody answers, and no prompt of the engine's comes over the game.
HRESULT on_permission(ICoreWebView2PermissionRequestedEventArgs* args) {
  return guarded([&] { args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY); });
}

// An element of the page went full screen, or left it: in the small window
// only the view would fill, so the window follows.
HRESULT on_full_screen_element(const std::shared_ptr<EngineState>& state, ICoreWebView2* sender) {
  return guarded([&] {
    BOOL full = FALSE;
    if (!state->closed && SUCCEEDED(sender->get_ContainsFullScreenElement(&full))) {
      state->events->engine_fullscreen(full != FALSE);
    }
  });
}

// Developer mode names every load of the page's that the server answered with
// a failure (fetch, XHR, a style sheet's url(), a media source), in the words
// of the Linux build: the engine sees them all, the page's script only some.
HRESULT on_response(const std::shared_ptr<EngineState>& state,
                    ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
  return guarded([&] {
    ComPtr<ICoreWebView2WebResourceResponseView> response;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    int status = 0;
    CoString uri;
    if (state->closed || FAILED(args->get_Response(response.GetAddressOf())) || !response ||
        FAILED(response->get_StatusCode(&status)) || status < 400 ||
        FAILED(args->get_Request(request.GetAddressOf())) || !request ||
        FAILED(request->get_Uri(uri.out()))) {
      return;
    }
    state->loader.console_line("failed to load: " + narrow(uri.view()) + " (status " +
                               std::to_string(status) + ")");
  });
}

// A process of the engine has failed.
HRESULT on_process_failed(const std::shared_ptr<EngineState>& state,
                          ICoreWebView2ProcessFailedEventArgs* args) {
  return guarded([&] {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (!state->closed && SUCCEEDED(args->get_ProcessFailedKind(&kind))) process_failed(state, kind);
  });
}

void set_up_view(const std::shared_ptr<EngineState>& state, ICoreWebView2Controller* made) {
  state->controller = made;
  if (const HRESULT hr = made->get_CoreWebView2(state->webview.ReleaseAndGetAddressOf());
      FAILED(hr) || !state->webview) {
    give_up(state, trouble_report(Trouble::engine_failed, FAILED(hr) ? hr : E_POINTER));
    return;
  }
  ICoreWebView2* view = state->webview.Get();

  paint(*state, kBackground);

  state->relay_console = developer_mode();
  const BOOL developer = state->loader.release && !state->relay_console ? FALSE : TRUE;
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.GetAddressOf())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    // The page's dialogs in the game's own boxes (on_script_dialog).
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    // No engine menu (reload, back, inspect), no developer tools and no
    // browser keys (F5, Ctrl+R, Alt+Left) in a game.
    settings->put_AreDefaultContextMenusEnabled(developer);
    settings->put_AreDevToolsEnabled(developer);
    if (const auto settings3 = com::query<ICoreWebView2Settings3>(settings.Get())) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(developer);
    }
    // Ctrl+wheel, Ctrl+plus and a pinch would zoom the game's page.
    settings->put_IsZoomControlEnabled(developer);
    if (const auto settings5 = com::query<ICoreWebView2Settings5>(settings.Get())) {
      settings5->put_IsPinchZoomEnabled(developer);
    }
    // As on Linux, whatever the build: no swipe back or forward out of the
    // running game, and no offer to fill in or keep what the player types.
    if (const auto settings6 = com::query<ICoreWebView2Settings6>(settings.Get())) {
      settings6->put_IsSwipeNavigationEnabled(FALSE);
    }
    if (const auto settings4 = com::query<ICoreWebView2Settings4>(settings.Get())) {
      settings4->put_IsGeneralAutofillEnabled(FALSE);
      settings4->put_IsPasswordAutosaveEnabled(FALSE);
    }
  }

  EventRegistrationToken token{};
  view->add_WebMessageReceived(
      com::handler<ICoreWebView2WebMessageReceivedEventHandler>(
          [state](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return on_web_message(state, sender, args);
          })
          .Get(),
      &token);

  view->add_NavigationStarting(com::handler<ICoreWebView2NavigationStartingEventHandler>(
                                   [state](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                     return on_navigation_starting(state, args);
                                   })
                                   .Get(),
                               &token);

  view->add_NewWindowRequested(com::handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                   [state](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                     return on_new_window(state, args);
                                   })
                                   .Get(),
                               &token);

  view->add_WindowCloseRequested(
      com::handler<ICoreWebView2WindowCloseRequestedEventHandler>([state](ICoreWebView2*, IUnknown*) {
        return on_close_asked(state);
      }).Get(),
      &token);

  view->add_ContentLoading(
      com::handler<ICoreWebView2ContentLoadingEventHandler>([state](
                                                                ICoreWebView2*,
                                                                ICoreWebView2ContentLoadingEventArgs* args) {
        return on_content_loading(state, args);
      }).Get(),
      &token);

  view->add_NavigationCompleted(com::handler<ICoreWebView2NavigationCompletedEventHandler>(
                                    [state](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                                      return on_navigation_completed(state, args);
                                    })
                                    .Get(),
                                &token);

  view->add_ScriptDialogOpening(com::handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
                                    [state](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
                                      return on_script_dialog(state, args);
                                    })
                                    .Get(),
                                &token);
  if (const auto view2 = com::query<ICoreWebView2_2>(view); view2 && state->relay_console) {
    view2->add_WebResourceResponseReceived(
        com::handler<ICoreWebView2WebResourceResponseReceivedEventHandler>(
            [state](ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
              return on_response(state, args);
            })
            .Get(),
        &token);
  }

  view->add_PermissionRequested(
      com::handler<ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) { return on_permission(args); })
          .Get(),
      &token);

  if (const auto view4 = com::query<ICoreWebView2_4>(view)) {
    view4->add_DownloadStarting(com::handler<ICoreWebView2DownloadStartingEventHandler>(
                                    [state](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                      return on_download(state, args);
                                    })
                                    .Get(),
                                &token);
  }

  view->add_ContainsFullScreenElementChanged(
      com::handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler>([state](ICoreWebView2* sender,
                                                                                      IUnknown*) {
        return on_full_screen_element(state, sender);
      }).Get(),
      &token);

  const auto failed = com::handler<ICoreWebView2ProcessFailedEventHandler>(
      [state](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        return on_process_failed(state, args);
      });
  view->add_ProcessFailed(failed.Get(), &token);

  made->put_Bounds(state->bounds);
  made->put_IsVisible(state->visible ? TRUE : FALSE);
  if (state->want_focus) made->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

  // The page is loaded only once its scripts are in place, so that they run
  // before the first page script: developer mode's console relay first, to
  // hear of the bridge's errors too, the first frame's word, then the bridge.
  auto scripts = std::make_shared<std::vector<std::wstring>>();
  if (state->relay_console) scripts->push_back(widen(console_relay_script(kConsolePostExpression)));
  scripts->push_back(widen(kFirstFrameScript));
  if (!state->setup.bridge_script.empty()) scripts->push_back(widen(state->setup.bridge_script));
  add_scripts_then_load(state, std::move(scripts), 0);
}

class WebView2Engine final : public Engine {
 public:
  explicit WebView2Engine(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
  ~WebView2Engine() override { close(); }

  bool run_script(const std::string& script) override {
    if (state_->closed || !state_->webview) return false;
    const std::wstring text = widen(script);
    const HRESULT hr = state_->webview->ExecuteScript(
        text.c_str(),
        com::handler<ICoreWebView2ExecuteScriptCompletedHandler>([state = state_](HRESULT,
                                                                                  LPCWSTR) -> HRESULT {
          return guarded([&] {
            if (!state->closed) state->events->engine_script_done();
          });
        }).Get());
    return SUCCEEDED(hr);
  }

  void set_bounds(const RECT& bounds) override {
    state_->bounds = bounds;
    if (state_->controller) state_->controller->put_Bounds(bounds);
  }

  void focus() override {
    state_->want_focus = true;
    if (state_->controller) state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void set_visible(bool visible) override {
    state_->visible = visible;
    if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
  }

  void parent_moved() override {
    if (state_->controller) state_->controller->NotifyParentWindowPositionChanged();
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    cancel_start_timer(*state_);
    if (state_->controller) state_->controller->Close();
    state_->controller.Reset();
    state_->webview.Reset();
  }

 private:
  std::shared_ptr<EngineState> state_;
};

// Whether two interface pointers are of one COM object (their IUnknown is the
// same, as COM promises for no other interface).
bool same_object(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return false;
  ComPtr<IUnknown> first;
  ComPtr<IUnknown> second;
  return SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(first.GetAddressOf()))) &&
         SUCCEEDED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(second.GetAddressOf()))) &&
         first.Get() == second.Get();
}

// The environment's browser process has ended (BrowserProcessExited): the
// profile folder is free, and a browser that failed is replaced now.
void browser_exited(const std::shared_ptr<RuntimeState>& runtime, ICoreWebView2Environment* env) {
  if (!same_object(env, runtime->env.Get())) return;  // of an environment let go of already
  runtime->browser_running = false;
  if (runtime->remake_when_exited) remake_environment(runtime);
}

void environment_ready(const std::shared_ptr<RuntimeState>& shared, HRESULT result,
                       ICoreWebView2Environment* env) {
  RuntimeState& runtime = *shared;
  if (folder_in_use(result)) {
    folder_refused(shared, result);
    return;
  }
  if (FAILED(result) || env == nullptr) {
    runtime.failed = true;
    give_up_waiting(runtime, FAILED(result) ? result : E_POINTER);
    return;
  }
  runtime.env = env;
  runtime.browser_running = true;
  if (const auto env5 = com::query<ICoreWebView2Environment5>(env)) {
    EventRegistrationToken token{};
    env5->add_BrowserProcessExited(
        com::handler<ICoreWebView2BrowserProcessExitedEventHandler>(
            [weak = std::weak_ptr(shared)](ICoreWebView2Environment* sender,
                                           ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
              return guarded([&] {
                if (const auto runtime = weak.lock(); runtime && !runtime->gone)
                  browser_exited(runtime, sender);
              });
            })
            .Get(),
        &token);
  }
  std::vector<std::shared_ptr<EngineState>> waiting;
  waiting.swap(runtime.waiting);
  for (auto& state : waiting) {
    if (!state->closed) create_controller(state, env, runtime.private_mode);
  }
}

// The player's display language, as Edge takes it, checked to be a language
// tag (host/languages.h): navigator.language and Accept-Language.
std::wstring player_language() {
  ULONG count = 0;
  ULONG size = 0;
  std::wstring names;
  if (::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) && size > 0) {
    names.resize(size);
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &size)) names.clear();
  }
  // The first of a list of names, each ended by a null.
  return widen(checked_language_tag(narrow(std::wstring_view(names.c_str()))));
}

ComPtr<EnvironmentOptions> make_options() {
  const auto options = com::make<EnvironmentOptions>();
  if (!options || FAILED(options->put_AdditionalBrowserArguments(kBrowserArguments)) ||
      FAILED(options->put_Language(player_language().c_str())))
    return {};
  return options;
}

// Starts making the environment; environment_ready follows.
HRESULT make_environment(const std::shared_ptr<RuntimeState>& shared) {
  const ComPtr<EnvironmentOptions> options = make_options();
  const auto done = com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [shared](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
        return guarded([&] {
          if (!shared->gone) environment_ready(shared, result, env);
        });
      });
  if (!options || !done) return E_OUTOFMEMORY;
  return shared->loader.create_environment(nullptr, shared->profile_dir.c_str(), options.Get(), done.Get());
}

class WebView2Runtime final : public EngineRuntime {
 public:
  explicit WebView2Runtime(const WebView2Loader& loader) : shared_(std::make_shared<RuntimeState>()) {
    shared_->loader = loader;
  }
  ~WebView2Runtime() override {
    shared_->gone = true;
    cancel_runtime_timer(*shared_);
    shared_->waiting.clear();
    shared_->env.Reset();
  }

  void let_go(std::chrono::milliseconds bound) override {
    // The browser process ends once the last view on it has closed, and
    // writes its data out first; BrowserProcessExited, which comes through
    // this thread's messages, says that the folder is free.
    const ULONGLONG until = shared_->loader.now_ms() + static_cast<ULONGLONG>(bound.count());
    while (shared_->env && shared_->browser_running && shared_->loader.now_ms() < until) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          ::PostQuitMessage(static_cast<int>(msg.wParam));
          return;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
  }

  bool start(const std::filesystem::path& profile_dir, bool private_mode) override {
    const WebView2Loader& loader = shared_->loader;
    // WebView2 lives in a single-threaded apartment on the GUI thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) {
      loader.tell(trouble_report(Trouble::engine_failed, com));
      return false;
    }
    shared_->profile_dir = profile_dir;
    shared_->private_mode = private_mode;
    // At the end of the session Windows asks the programs in the order of
    // their shutdown level, and the engine's processes end at their question
    // whatever the game answers: the game asks to be asked first (the top of
    // the programs' first range), so that its page is still there for the
    // flush.
    ::SetProcessShutdownParameters(kShutdownLevel, 0);
    // Without a runtime that fits there is nothing to show: the player is
    // told where to get one, and no window appears.
    const ComPtr<EnvironmentOptions> options = make_options();
    CoString version;
    const HRESULT found =
        options ? loader.available_version(nullptr, options.Get(), version.out()) : E_OUTOFMEMORY;
    if (FAILED(found) || version.empty()) {
      loader.tell(trouble_report(Trouble::runtime_missing, found));
      return false;
    }
    const std::wstring installed(version.view());
    int order = 0;
    if (SUCCEEDED(loader.compare_versions(installed.c_str(), kTargetRuntimeVersion, &order)) && order < 0) {
      loader.tell(trouble_report(Trouble::runtime_too_old, S_OK, installed));
      return false;
    }
    const HRESULT made = make_environment(shared_);
    if (folder_in_use(made)) {
      folder_refused(shared_, made);  // the windows wait for the environment meanwhile
    } else if (FAILED(made)) {
      loader.tell(trouble_report(trouble_of(made), made, profile_dir.wstring()));
      return false;
    }
    return true;
  }

  std::unique_ptr<Engine> attach(HWND window, const EngineSetup& setup, EngineEvents& events) override {
    if (shared_->failed) return nullptr;
    auto state = std::make_shared<EngineState>(shared_->loader);
    state->hwnd = window;
    state->setup = setup;
    state->events = &events;
    state->runtime = shared_;
    shared_->engines.push_back(state);
    if (shared_->env) {
      create_controller(state, shared_->env.Get(), shared_->private_mode);
    } else {
      shared_->waiting.push_back(state);  // the environment comes up asynchronously
    }
    return std::make_unique<WebView2Engine>(std::move(state));
  }

 private:
  std::shared_ptr<RuntimeState> shared_;
};

}  // namespace

std::unique_ptr<EngineRuntime> make_webview2_runtime(const WebView2Loader& loader) {
  return std::make_unique<WebView2Runtime>(loader);
}

}  // namespace vtl::win32
