// The WebView2 loader linked into the program (the MSVC build's static loader).

#include "webview2/engine_webview2.h"

namespace vtl::win32 {
namespace {

// The runtime that the loader finds; the version check against the target
// follows in the engine. (The call that also weighs the environment's options
// is missing from older SDKs, which vcpkg may bring.)
HRESULT STDAPICALLTYPE available_version(PCWSTR browser_folder, ICoreWebView2EnvironmentOptions*,
                                         LPWSTR* version) {
  return ::GetAvailableCoreWebView2BrowserVersionString(browser_folder, version);
}

}  // namespace

bool bind_loader_functions(WebView2Loader& loader, std::wstring&) {
  loader.create_environment = &::CreateCoreWebView2EnvironmentWithOptions;
  loader.available_version = &available_version;
  loader.compare_versions = &::CompareBrowserVersions;
  return true;
}

}  // namespace vtl::win32
