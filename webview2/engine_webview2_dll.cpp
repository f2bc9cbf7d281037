// The cross build's WebView2 loader: WebView2Loader.dll, from the program's
// own folder and nowhere else, loaded at run time, so that a missing or broken
// DLL is told in the program's own words instead of the system's.

#include <windows.h>

#include <string>

#include "base/program_file.h"
#include "webview2/engine_webview2.h"

namespace vtl::win32 {
namespace {

template <typename Function>
bool bind(HMODULE dll, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
  return function != nullptr;
}

using PlainVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
PlainVersionFunction plain_available_version = nullptr;

// Older SDKs' loaders (1.0.2210.55's among them) have no
// GetAvailableCoreWebView2BrowserVersionStringWithOptions: with them the
// runtime check asks without the options, as the MSVC build's static loader
// does (engine_webview2_static.cpp).
HRESULT STDAPICALLTYPE available_version_without_options(PCWSTR browser_folder,
                                                         ICoreWebView2EnvironmentOptions*, LPWSTR* version) {
  return plain_available_version(browser_folder, version);
}

}  // namespace

bool bind_loader_functions(WebView2Loader& loader, std::wstring& why) {
  const std::filesystem::path folder = program_file().parent_path();
  const std::filesystem::path file = folder / L"WebView2Loader.dll";
  // Only the program's folder and the system's own folder for what the DLL
  // needs in turn: never the working folder or PATH.
  const HMODULE dll = ::LoadLibraryExW(file.c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    const DWORD error = ::GetLastError();
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
      why = L"WebView2Loader.dll is missing from the game's folder:\n" + folder.wstring() +
            L"\n\nIt must stay beside the game's program. Install the game again, with every file of its "
            L"package.";
    } else {
      why = L"WebView2Loader.dll in the game's folder cannot be loaded (error " + std::to_wstring(error) +
            L"):\n" + file.wstring() + L"\n\nInstall the game again, with every file of its package.";
    }
    return false;
  }
  // The loader is kept for the rest of the run.
  // Every loader since the oldest SDK the program is built with (1.0.2210.55)
  // has these; what newer ones add is optional.
  const bool whole = bind(dll, "CreateCoreWebView2EnvironmentWithOptions", loader.create_environment) &&
                     bind(dll, "GetAvailableCoreWebView2BrowserVersionString", plain_available_version) &&
                     bind(dll, "CompareBrowserVersions", loader.compare_versions);
  if (whole &&
      !bind(dll, "GetAvailableCoreWebView2BrowserVersionStringWithOptions", loader.available_version)) {
    loader.available_version = &available_version_without_options;
  }
  if (!whole) {
    why = L"WebView2Loader.dll in the game's folder is not the one the game was built with:\n" +
          file.wstring() + L"\n\nInstall the game again, with every file of its package.";
    return false;
  }
  return true;
}

}  // namespace vtl::win32
