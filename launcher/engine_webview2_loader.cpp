// The program's WebView2 engine: the loader DLL's entry points, the message
// that sends a player without the runtime to Microsoft's download page, and
// the player's own browser for addresses elsewhere.

#include <windows.h>

#include <shellapi.h>

#include "launcher/engine_webview2.h"
#include "launcher/host.h"

namespace vtl::win32 {
namespace {

constexpr wchar_t kRuntimeMissingTitle[] = L"Vantorel";
constexpr wchar_t kRuntimeMissingText[] =
    L"This game needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
    L"Download the Evergreen WebView2 Runtime from Microsoft:\n"
    L"https://developer.microsoft.com/microsoft-edge/webview2/\n\n"
    L"Install it, then start the game again.";

void tell_runtime_missing() {
  ::MessageBoxW(nullptr, kRuntimeMissingText, kRuntimeMissingTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Only http and https addresses ever get here: the engine hands over nothing else.
void open_in_browser(const wchar_t* uri) {
  ::ShellExecuteW(nullptr, L"open", uri, nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

std::unique_ptr<EngineRuntime> make_engine_runtime() {
  WebView2Loader loader;
  loader.available_version = &::GetAvailableCoreWebView2BrowserVersionString;
  loader.create_environment = &::CreateCoreWebView2EnvironmentWithOptions;
  loader.runtime_missing = &tell_runtime_missing;
  loader.open_in_browser = &open_in_browser;
  loader.release = kReleaseBuild;
  return make_webview2_runtime(loader);
}

}  // namespace vtl::win32
