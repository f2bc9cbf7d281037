// The program's WebView2 engine: the loader's entry points, the messages that
// tell the player why the game cannot go on (with Microsoft's download page
// when the runtime is missing or too old), the question about a page that
// does not answer, the page's own dialogs, the player's own browser for
// addresses elsewhere, and developer mode's console lines on standard error.

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/page_keeper.h"
#include "product.h"
#include "webview2/engine_webview2.h"
#include "webview2/script_dialog_win32.h"

namespace vtl::win32 {
namespace {

// The boxes are titled with the game's name.
std::wstring title() {
  return widen(product::NAME);
}

std::wstring hex(HRESULT code) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// The program has no console window of its own (it is a GUI program): a line
// goes to the standard error it was started with, when there is one (a file or
// a pipe it was redirected to, or a console), and nowhere otherwise.
void console_line(std::string_view line) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text += '\n';
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(error, &mode)) {
    const std::wstring wide = widen(text);
    ::WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

void open_in_browser(const wchar_t* uri) {
  ::ShellExecuteW(nullptr, L"open", uri, nullptr, nullptr, SW_SHOWNORMAL);
}

// A box for a runtime to install: Yes opens the download page.
void offer_download(HWND owner, const std::wstring& what) {
  const std::wstring text = what + L"\n\nDownload the Evergreen WebView2 Runtime from Microsoft:\n" +
                            kRuntimeDownloadPage +
                            L"\n\nInstall it, then start the game again. Open the download page now?";
  const int answer = ::MessageBoxW(owner, text.c_str(), title().c_str(),
                                   MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND | MB_DEFBUTTON1);
  if (answer == IDYES) open_in_browser(kRuntimeDownloadPage);
}

void tell(const TroubleReport& report) {
  std::wstring text;
  switch (report.trouble) {
    case Trouble::runtime_missing:
      offer_download(report.owner,
                     L"This game needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
                     L"computer.");
      return;
    case Trouble::runtime_too_old:
      offer_download(report.owner, L"This game needs the Microsoft Edge WebView2 Runtime " +
                                       std::wstring(kTargetRuntimeVersion) +
                                       L" or newer; this computer has version " + report.detail + L".");
      return;
    case Trouble::profile_not_writable:
      text = L"The game cannot write its web data to this folder:\n" + report.detail +
             L"\n\nMake sure the folder can be written (it is not read-only and its disk is not full), then "
             L"start the game again.";
      break;
    case Trouble::profile_in_use:
      text =
          L"The game's web data folder is still in use by another program (another copy of the game, or "
          L"one started with other settings):\n" +
          report.detail + L"\n\nClose other copies of the game, then start it again.";
      break;
    case Trouble::engine_failed:
      text =
          L"The game's web engine (the Microsoft Edge WebView2 Runtime) could not start.\n\nRestart the "
          L"computer, or install the WebView2 Runtime again from Microsoft, then start the game again.";
      break;
    case Trouble::page_keeps_failing:
      text = widen(PageKeeper::kKeptCrashing.headline) + L"\n\n" + widen(PageKeeper::kKeptCrashing.advice);
      break;
    case Trouble::engine_lost:
      text = L"The game's web engine stopped and could not be started again.\n\n" +
             widen(PageKeeper::kSavesKeptAdvice);
      break;
  }
  if (FAILED(report.code)) text += L"\n\n(error " + hex(report.code) + L")";
  ::MessageBoxW(report.owner, text.c_str(), title().c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The question (PageKeeper::kHangQuestion), as browsers ask it: Wait (the
// default) or Reload. The task dialog's timer closes it as Wait once the page
// answers again.
constexpr int kWait = 100;
constexpr int kReload = 101;

struct Question {
  const std::function<bool()>* still_hung;
};

HRESULT CALLBACK on_question(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR data) {
  try {
    const auto& question = *reinterpret_cast<const Question*>(data);
    if (notification == TDN_TIMER && !(*question.still_hung)()) {
      ::SendMessageW(dialog, TDM_CLICK_BUTTON, kWait, 0);
    }
  } catch (...) {
  }
  return S_OK;
}

bool ask_reload(HWND owner, const std::function<bool()>& still_hung) {
  const PageKeeper::Question& asked = PageKeeper::kHangQuestion;
  const std::wstring wait = widen(asked.wait);
  const std::wstring reload = widen(asked.reload);
  const std::wstring headline = widen(asked.headline);
  const std::wstring body = widen(asked.body);
  const TASKDIALOG_BUTTON buttons[] = {{kWait, wait.c_str()}, {kReload, reload.c_str()}};
  Question question{&still_hung};
  const std::wstring window_title = title();
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = owner;
  config.dwFlags = TDF_CALLBACK_TIMER | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.pszWindowTitle = window_title.c_str();
  config.pszMainIcon = TD_WARNING_ICON;
  config.pszMainInstruction = headline.c_str();
  config.pszContent = body.c_str();
  config.cButtons = 2;
  config.pButtons = buttons;
  config.nDefaultButton = kWait;
  config.pfCallback = &on_question;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&question);
  // Common Controls 6 is loaded only for the question: the program's other
  // boxes stay as they were.
  using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  int pressed = kWait;
  if (const HMODULE controls = ::LoadLibraryW(L"comctl32.dll")) {
    const auto task_dialog = reinterpret_cast<TaskDialogFunction>(
        reinterpret_cast<void*>(::GetProcAddress(controls, "TaskDialogIndirect")));
    if (task_dialog != nullptr && SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr)))
      return pressed == kReload;
  }
  // No task dialogs (Common Controls 6 not active): Retry reloads.
  const std::wstring text = widen(asked.retry_cancel);
  return ::MessageBoxW(owner, text.c_str(), title().c_str(),
                       MB_RETRYCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) == IDRETRY;
}

void tell_saved(const std::wstring& path) {
  const std::wstring text = L"The game saved a file:\n" + path;
  ::MessageBoxW(nullptr, text.c_str(), title().c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
}

ULONGLONG now_ms() {
  return ::GetTickCount64();
}

}  // namespace

std::unique_ptr<EngineRuntime> make_engine_runtime() {
  WebView2Loader loader;
  std::wstring why;
  if (!bind_loader_functions(loader, why)) {
    ::MessageBoxW(nullptr, why.c_str(), title().c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return nullptr;
  }
  loader.tell = &tell;
  loader.ask_reload = &ask_reload;
  loader.ask_script_dialog = [](HWND owner, const ScriptDialog& dialog, std::wstring& text) {
    return ask_script_dialog(owner, dialog, title(), text);
  };
  loader.tell_saved = &tell_saved;
  loader.now_ms = &now_ms;
  loader.open_in_browser = &open_in_browser;
  loader.console_line = &console_line;
  loader.release = kReleaseBuild;
  return make_webview2_runtime(loader);
}

}  // namespace vtl::win32
