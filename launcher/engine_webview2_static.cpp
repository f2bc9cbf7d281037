// The WebView2 loader linked into the program (the MSVC build's static loader).

#include "launcher/engine_webview2.h"

namespace vtl::win32 {

bool bind_loader_functions(WebView2Loader& loader, std::wstring&) {
  loader.create_environment = &::CreateCoreWebView2EnvironmentWithOptions;
  loader.available_version = &::GetAvailableCoreWebView2BrowserVersionStringWithOptions;
  loader.compare_versions = &::CompareBrowserVersions;
  return true;
}

}  // namespace vtl::win32
