// A stand-in WebView2Loader.dll for Vantorel.exe in the program's tests: the
// loader's entry points over the stand-in runtime (webview2_standin.h), which
// does what the environment of the program's process asks for
// (standin::settings_from_environment).

#include <windows.h>

#include <WebView2.h>

#include <memory>
#include <mutex>

#include "tests/windows/webview2_standin.h"

namespace {

const vtl::win32::WebView2Loader& standin() {
  static std::once_flag once;
  static vtl::win32::WebView2Loader* loader = nullptr;  // never destroyed: the DLL stays to the end
  std::call_once(once, [] {
    vtl::win32::standin::configure(vtl::win32::standin::settings_from_environment());
    loader = new vtl::win32::WebView2Loader(vtl::win32::standin::loader());
  });
  return *loader;
}

}  // namespace

// Exported by name as the real loaders' are: standin_loader.def names what
// the loader of SDK 1.0.2210.55, the oldest the program is built with,
// exports; standin_loader_newer.def what later ones add.
STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  return standin().create_environment(browser_folder, user_data_folder, options, done);
}

STDAPI CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  return standin().create_environment(nullptr, nullptr, nullptr, done);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  return standin().available_version(browser_folder, nullptr, version);
}

// Only in the loaders of newer SDKs (standin_loader_newer.def).
STDAPI GetAvailableCoreWebView2BrowserVersionStringWithOptions(PCWSTR browser_folder,
                                                               ICoreWebView2EnvironmentOptions* options,
                                                               LPWSTR* version) {
  return standin().available_version(browser_folder, options, version);
}

STDAPI CompareBrowserVersions(PCWSTR first, PCWSTR second, int* result) {
  return standin().compare_versions(first, second, result);
}

namespace vtl::win32 {
// The window host's library, linked here for its text conversions, asks for
// the program's engine; the DLL never runs a window of its own.
std::unique_ptr<EngineRuntime> make_engine_runtime() {
  return make_webview2_runtime(standin::loader());
}
}  // namespace vtl::win32
