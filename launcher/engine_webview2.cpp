// The web engine of the Windows host: the WebView2 runtime, behind the seam in
// engine_win32.h. Everything runs on the GUI thread (a single-threaded COM
// apartment); WebView2 calls its handlers there too.

#include <windows.h>

#include <shellapi.h>
#include <wrl.h>

#include <WebView2.h>
#include <WebView2EnvironmentOptions.h>

#include <utility>
#include <vector>

#include "launcher/engine_win32.h"
#include "launcher/host.h"

namespace vtl::win32 {
namespace {

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

#ifdef NDEBUG
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

// Behind the page until its first paint (alpha, red, green, blue), the same
// dark as the window's own background.
constexpr COREWEBVIEW2_COLOR kBackground{255, 0x10, 0x10, 0x14};
// The game may start its music without waiting for a click.
constexpr wchar_t kBrowserArguments[] = L"--autoplay-policy=no-user-gesture-required";

// A string that WebView2 allocated, freed with the task allocator.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { ::CoTaskMemFree(text_); }
  LPWSTR* out() { return &text_; }
  bool empty() const { return text_ == nullptr || *text_ == L'\0'; }
  std::wstring_view view() const { return text_ != nullptr ? std::wstring_view(text_) : std::wstring_view(); }

 private:
  LPWSTR text_ = nullptr;
};

// Runs a handler body; nothing may leave a WebView2 callback.
template <typename Body>
HRESULT guarded(Body&& body) {
  try {
    body();
  } catch (...) {
  }
  return S_OK;
}

// Web addresses of another origin; about:, data: and blob: stay with the page.
bool is_foreign(std::string_view uri, const std::string& origin) {
  const std::string other = origin_of(uri);
  return !other.empty() && other != origin;
}

// Only http and https addresses ever get here (is_foreign).
void open_in_browser(std::wstring_view uri) {
  const std::wstring target(uri);
  ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// One window's engine, shared with the handlers that WebView2 holds, so that a
// late callback finds it closed instead of gone.
struct EngineState {
  HWND hwnd = nullptr;
  EngineSetup setup;
  EngineEvents* events = nullptr;
  bool closed = false;
  bool want_focus = false;
  RECT bounds{};
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
};

void set_up_view(const std::shared_ptr<EngineState>& state, ICoreWebView2Controller* made);

void create_controller(const std::shared_ptr<EngineState>& state, ICoreWebView2Environment* env,
                       bool private_mode) {
  auto done = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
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
    ComPtr<ICoreWebView2Environment10> env10;
    ComPtr<ICoreWebView2ControllerOptions> options;
    if (SUCCEEDED(env->QueryInterface(IID_PPV_ARGS(&env10))) &&
        SUCCEEDED(env10->CreateCoreWebView2ControllerOptions(&options)) &&
        SUCCEEDED(options->put_IsInPrivateModeEnabled(TRUE))) {
      hr = env10->CreateCoreWebView2ControllerWithOptions(state->hwnd, options.Get(), done.Get());
    }
  } else {
    hr = env->CreateCoreWebView2Controller(state->hwnd, done.Get());
  }
  if (FAILED(hr)) state->events->engine_failed();
}

void set_up_view(const std::shared_ptr<EngineState>& state, ICoreWebView2Controller* made) {
  state->controller = made;
  if (FAILED(made->get_CoreWebView2(&state->webview)) || !state->webview) {
    state->events->engine_failed();
    return;
  }
  ICoreWebView2* view = state->webview.Get();

  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(made->QueryInterface(IID_PPV_ARGS(&controller2)))) {
    controller2->put_DefaultBackgroundColor(kBackground);
  }

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(&settings))) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    // No engine menu (reload, back, inspect), no developer tools and no
    // browser keys (F5, Ctrl+R, Alt+Left) in a game.
    settings->put_AreDefaultContextMenusEnabled(kReleaseBuild ? FALSE : TRUE);
    settings->put_AreDevToolsEnabled(kReleaseBuild ? FALSE : TRUE);
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings.As(&settings3))) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(kReleaseBuild ? FALSE : TRUE);
    }
  }

  EventRegistrationToken token{};
  view->add_WebMessageReceived(
      Callback<ICoreWebView2WebMessageReceivedEventHandler>(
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
      Callback<ICoreWebView2NavigationStartingEventHandler>(
          [state](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            return guarded([&] {
              if constexpr (kReleaseBuild) {
                // The player's back and forward (the mouse's side buttons, which
                // are no accelerator keys) would throw away the running game; the
                // page's own history calls are its business.
                ComPtr<ICoreWebView2NavigationStartingEventArgs3> args3;
                COREWEBVIEW2_NAVIGATION_KIND kind{};
                BOOL by_user = FALSE;
                if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&args3))) &&
                    SUCCEEDED(args3->get_NavigationKind(&kind)) &&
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
                open_in_browser(uri.view());
              }
            });
          })
          .Get(),
      &token);

  view->add_NewWindowRequested(
      Callback<ICoreWebView2NewWindowRequestedEventHandler>(
          [state](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            return guarded([&] {
              CoString uri;
              if (SUCCEEDED(args->get_Uri(uri.out())) &&
                  is_foreign(narrow(uri.view()), state->setup.origin)) {
                open_in_browser(uri.view());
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
      Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([state, url](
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
        Callback<ICoreWebView2ExecuteScriptCompletedHandler>([state = state_](HRESULT, LPCWSTR) -> HRESULT {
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

class WebView2Runtime final : public EngineRuntime {
 public:
  bool start(const std::filesystem::path& profile_dir, bool private_mode) override {
    // WebView2 lives in a single-threaded apartment on the GUI thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return false;
    // Without an installed runtime there is nothing to show: fail before any window appears.
    CoString version;
    if (FAILED(::GetAvailableCoreWebView2BrowserVersionString(nullptr, version.out())) || version.empty()) {
      return false;
    }
    private_mode_ = private_mode;
    auto options = Microsoft::WRL::Make<CoreWebView2EnvironmentOptions>();
    if (!options || FAILED(options->put_AdditionalBrowserArguments(kBrowserArguments))) return false;
    const HRESULT hr = ::CreateCoreWebView2EnvironmentWithOptions(
        nullptr, profile_dir.c_str(), options.Get(),
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
              return guarded([&] { environment_ready(result, env); });
            })
            .Get());
    return SUCCEEDED(hr);
  }

  std::unique_ptr<Engine> attach(HWND window, const EngineSetup& setup, EngineEvents& events) override {
    if (failed_) return nullptr;
    auto state = std::make_shared<EngineState>();
    state->hwnd = window;
    state->setup = setup;
    state->events = &events;
    if (env_) {
      create_controller(state, env_.Get(), private_mode_);
    } else {
      waiting_.push_back(state);  // the environment comes up asynchronously
    }
    return std::make_unique<WebView2Engine>(std::move(state));
  }

 private:
  void environment_ready(HRESULT result, ICoreWebView2Environment* env) {
    std::vector<std::shared_ptr<EngineState>> waiting;
    waiting.swap(waiting_);
    if (FAILED(result) || env == nullptr) {
      failed_ = true;
      for (auto& state : waiting) {
        if (!state->closed) state->events->engine_failed();
      }
      return;
    }
    env_ = env;
    for (auto& state : waiting) {
      if (!state->closed) create_controller(state, env_.Get(), private_mode_);
    }
  }

  ComPtr<ICoreWebView2Environment> env_;
  std::vector<std::shared_ptr<EngineState>> waiting_;
  bool private_mode_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<EngineRuntime> make_engine_runtime() {
  return std::make_unique<WebView2Runtime>();
}

}  // namespace vtl::win32
