#pragma once
// The WebView2 engine (engine_webview2.cpp) and what it takes from outside:
// the loader's entry points and the player's shell. The program passes the
// real ones (engine_webview2_loader.cpp); the engine's tests pass a stand-in
// runtime, so that the engine's own code runs without WebView2 installed.

#include <windows.h>

#include <WebView2.h>

#include <memory>

#include "launcher/engine_win32.h"

namespace vtl::win32 {

struct WebView2Loader {
  // The loader's GetAvailableCoreWebView2BrowserVersionString: fails, or
  // gives no version, when no runtime is installed.
  HRESULT(STDAPICALLTYPE* available_version)(PCWSTR browser_folder, LPWSTR* version) = nullptr;
  // The loader's CreateCoreWebView2EnvironmentWithOptions.
  HRESULT(STDAPICALLTYPE* create_environment)
  (PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) = nullptr;
  // Tells the player that the runtime is missing; returns once they have
  // read it. Called on the GUI thread before any window is shown.
  void (*runtime_missing)() = nullptr;
  // Opens an http(s) address of another origin in the player's browser.
  void (*open_in_browser)(const wchar_t* uri) = nullptr;
  // Release builds keep the engine's own menu, developer tools, browser keys
  // and the player's back/forward away from the game.
  bool release = true;
};

// The engine for the whole process over `loader`, whose functions must all be set.
std::unique_ptr<EngineRuntime> make_webview2_runtime(const WebView2Loader& loader);

// The additional browser arguments the environment is created with: the game
// may start its music without waiting for a click.
inline constexpr wchar_t kBrowserArguments[] = L"--autoplay-policy=no-user-gesture-required";

}  // namespace vtl::win32
