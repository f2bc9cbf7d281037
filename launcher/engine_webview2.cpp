// The web engine of the Windows host: the WebView2 runtime, behind the seam in
// engine_win32.h. Everything runs on the GUI thread (a single-threaded COM
// apartment); WebView2 calls its handlers there too.

#include "launcher/engine_webview2.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher/engine_win32.h"
#include "launcher/host.h"
#include "launcher/webview2_com.h"

namespace vtl::win32 {
namespace {

using com::ComPtr;
using com::CoString;

// Behind the page until its first paint (alpha, red, green, blue), the same
// dark as the window's own background.
constexpr COREWEBVIEW2_COLOR kBackground{255, 0x10, 0x10, 0x14};
// The oldest runtime the engine is built for: the one that came with the SDK
// it was developed against. The loader prefers runtimes at least this new.
constexpr wchar_t kTargetRuntimeVersion[] = L"120.0.2210.55";

// Runs a handler body; nothing may leave a WebView2 callback.
template <typename Body>
HRESULT guarded(Body&& body) {
  try {
    body();
  } catch (...) {
  }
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

// Web addresses of another origin; about:, data: and blob: stay with the page.
bool is_foreign(std::string_view uri, const std::string& origin) {
  const std::string other = origin_of(uri);
  return !other.empty() && other != origin;
}

// One window's engine, shared with the handlers that WebView2 holds, so that a
// late callback finds it closed instead of gone.
struct EngineState {
  HWND hwnd = nullptr;
  EngineSetup setup;
  EngineEvents* events = nullptr;
  WebView2Loader loader;
  bool closed = false;
  bool want_focus = false;
  RECT bounds{};
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
};

void set_up_view(const std::shared_ptr<EngineState>& state, ICoreWebView2Controller* made);

void create_controller(const std::shared_ptr<EngineState>& state, ICoreWebView2Environment* env,
                       bool private_mode) {
  auto done = com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [state](HRESULT result, ICoreWebView2Controller* made) -> HRESULT {
        return guarded([&] {
          if (state->closed) {
            if (made != nullptr) made->Close();
            return;
          }
          if (FAILED(result) || made == nullptr) {
            state->events->engine_failed();
            return;
          }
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
  if (FAILED(hr)) state->events->engine_failed();
}

// Developer mode: VTL_DEVTOOLS=1 in the environment turns the developer
// tools and the engine menu on in release builds too.
bool developer_mode() {
  wchar_t value[4] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"VTL_DEVTOOLS", value, 4);
  return length == 1 && value[0] == L'1';
}

void set_up_view(const std::shared_ptr<EngineState>& state, ICoreWebView2Controller* made) {
  state->controller = made;
  if (FAILED(made->get_CoreWebView2(state->webview.ReleaseAndGetAddressOf())) || !state->webview) {
    state->events->engine_failed();
    return;
  }
  ICoreWebView2* view = state->webview.Get();

  if (const auto controller2 = com::query<ICoreWebView2Controller2>(made)) {
    controller2->put_DefaultBackgroundColor(kBackground);
  }

  const BOOL developer = state->loader.release && !developer_mode() ? FALSE : TRUE;
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.GetAddressOf())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    // No engine menu (reload, back, inspect), no developer tools and no
    // browser keys (F5, Ctrl+R, Alt+Left) in a game.
    settings->put_AreDefaultContextMenusEnabled(developer);
    settings->put_AreDevToolsEnabled(developer);
    if (const auto settings3 = com::query<ICoreWebView2Settings3>(settings.Get())) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(developer);
    }
  }

  EventRegistrationToken token{};
  view->add_WebMessageReceived(
      com::handler<ICoreWebView2WebMessageReceivedEventHandler>(
          [state](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            return guarded([&] {
              if (state->closed) return;
              // Strings only, from the top-level page: the sender must be the
              // document the view shows, and the shared layer checks its origin.
              CoString source;
              CoString page;
              CoString text;
              if (FAILED(args->get_Source(source.out())) || FAILED(sender->get_Source(page.out()))) return;
              if (FAILED(args->TryGetWebMessageAsString(text.out()))) return;
              const std::string page_uri = narrow(page.view());
              if (origin_of(narrow(source.view())) != origin_of(page_uri)) return;
              state->events->engine_message(narrow(text.view()), page_uri);
            });
          })
          .Get(),
      &token);

  view->add_NavigationStarting(
      com::handler<ICoreWebView2NavigationStartingEventHandler>(
          [state](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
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
              // A top-level page elsewhere opens in the player's browser.
              CoString uri;
              if (FAILED(args->get_Uri(uri.out()))) return;
              if (is_foreign(narrow(uri.view()), state->setup.origin)) {
                args->put_Cancel(TRUE);
                state->loader.open_in_browser(std::wstring(uri.view()).c_str());
              }
            });
          })
          .Get(),
      &token);

  view->add_NewWindowRequested(
      com::handler<ICoreWebView2NewWindowRequestedEventHandler>(
          [state](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            return guarded([&] {
              if (state->closed) return;
              CoString uri;
              if (SUCCEEDED(args->get_Uri(uri.out())) &&
                  is_foreign(narrow(uri.view()), state->setup.origin)) {
                state->loader.open_in_browser(std::wstring(uri.view()).c_str());
              }
              args->put_Handled(TRUE);  // the game keeps its one window
            });
          })
          .Get(),
      &token);

  made->put_Bounds(state->bounds);
  made->put_IsVisible(TRUE);
  if (state->want_focus) made->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

  // The page is loaded only once the bridge script is in place, so that it
  // runs before the first page script.
  const std::wstring url = widen(state->setup.url);
  if (state->setup.bridge_script.empty()) {
    view->Navigate(url.c_str());
    return;
  }
  const std::wstring script = widen(state->setup.bridge_script);
  const HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
      script.c_str(),
      com::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([state, url](
                                                                                         HRESULT result,
                                                                                         LPCWSTR) -> HRESULT {
        return guarded([&] {
          if (state->closed) return;
          if (FAILED(result)) {
            state->events->engine_failed();
            return;
          }
          state->webview->Navigate(url.c_str());
        });
      }).Get());
  if (FAILED(added)) state->events->engine_failed();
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

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    if (state_->controller) state_->controller->Close();
    state_->controller.Reset();
    state_->webview.Reset();
  }

 private:
  std::shared_ptr<EngineState> state_;
};

// What the runtime shares with the environment's completion handler, which
// may come after the runtime has gone.
struct RuntimeState {
  WebView2Loader loader;
  bool private_mode = false;
  bool gone = false;
  bool failed = false;
  ComPtr<ICoreWebView2Environment> env;
  std::vector<std::shared_ptr<EngineState>> waiting;  // for the environment
};

void environment_ready(RuntimeState& runtime, HRESULT result, ICoreWebView2Environment* env) {
  std::vector<std::shared_ptr<EngineState>> waiting;
  waiting.swap(runtime.waiting);
  if (FAILED(result) || env == nullptr) {
    runtime.failed = true;
    for (auto& state : waiting) {
      if (!state->closed) state->events->engine_failed();
    }
    return;
  }
  runtime.env = env;
  for (auto& state : waiting) {
    if (!state->closed) create_controller(state, env, runtime.private_mode);
  }
}

class WebView2Runtime final : public EngineRuntime {
 public:
  explicit WebView2Runtime(const WebView2Loader& loader) : shared_(std::make_shared<RuntimeState>()) {
    shared_->loader = loader;
  }
  ~WebView2Runtime() override {
    shared_->gone = true;
    shared_->waiting.clear();
    shared_->env.Reset();
  }

  bool start(const std::filesystem::path& profile_dir, bool private_mode) override {
    // WebView2 lives in a single-threaded apartment on the GUI thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return false;
    const WebView2Loader& loader = shared_->loader;
    // Without an installed runtime there is nothing to show: the player is
    // told where to get it, and no window appears.
    CoString version;
    if (FAILED(loader.available_version(nullptr, version.out())) || version.empty()) {
      loader.runtime_missing();
      return false;
    }
    shared_->private_mode = private_mode;
    const auto options = com::make<EnvironmentOptions>();
    if (!options || FAILED(options->put_AdditionalBrowserArguments(kBrowserArguments))) return false;
    const auto done = com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [shared = shared_](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
          return guarded([&] {
            if (!shared->gone) environment_ready(*shared, result, env);
          });
        });
    if (!done) return false;
    return SUCCEEDED(loader.create_environment(nullptr, profile_dir.c_str(), options.Get(), done.Get()));
  }

  std::unique_ptr<Engine> attach(HWND window, const EngineSetup& setup, EngineEvents& events) override {
    if (shared_->failed) return nullptr;
    auto state = std::make_shared<EngineState>();
    state->hwnd = window;
    state->setup = setup;
    state->events = &events;
    state->loader = shared_->loader;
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
