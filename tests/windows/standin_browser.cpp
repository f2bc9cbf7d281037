// The stand-in runtime's browser process (webview2_standin.h), a program of
// its own as WebView2's browser process is: it holds the user data folder's
// lock file while it runs, outlives the app's close for a while (it writes
// its data out first), notices the app's end by itself, and ends at the end
// of the session's query, whatever the app answers.
//
//   standin_browser.exe <app pid> <user data folder> <linger ms> <events' name>
//
// <events' name> names the events of this browser: "<name>-ready", which it
// sets once it holds the folder, "<name>-close" (all its web views have
// closed) and "<name>-crash" (it fails). Exit status: 0 after a close or the
// app's end, 1 after a crash, 2 at the session's query, 3 when the folder is
// held by another browser, 4 for bad arguments.

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

constexpr wchar_t kWindowClass[] = L"VtlStandinBrowser";

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Windows asks every process at the end of the session; the runtime's
  // processes end at the question, before any answer is known.
  if (message == WM_QUERYENDSESSION) ::ExitProcess(2);
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

HANDLE event(const std::wstring& name, const wchar_t* suffix) {
  return ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (name + suffix).c_str());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5) return 4;
  const DWORD app_pid = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  const std::wstring folder = argv[2];
  const DWORD linger_ms = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  const std::wstring name = argv[4];
  const HANDLE app = ::OpenProcess(SYNCHRONIZE, FALSE, app_pid);
  const HANDLE ready = event(name, L"-ready");
  const HANDLE close = event(name, L"-close");
  const HANDLE crash = event(name, L"-crash");
  if (app == nullptr || ready == nullptr || close == nullptr || crash == nullptr) return 4;

  // The folder is the browser's while it runs: Chromium's lock file in its
  // own folder, opened for writing by one process at a time.
  ::CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring own = folder + L"\\EBWebView";
  ::CreateDirectoryW(own.c_str(), nullptr);
  const HANDLE lock = ::CreateFileW((own + L"\\lockfile").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return 3;

  WNDCLASSW cls{};
  cls.lpfnWndProc = &window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = kWindowClass;
  ::RegisterClassW(&cls);
  // Hidden, and top-level: the end of the session asks it as it asks any
  // program's windows.
  ::CreateWindowExW(0, kWindowClass, name.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                    nullptr);
  ::SetEvent(ready);

  const HANDLE waits[] = {app, close, crash};
  for (;;) {
    const DWORD woke = ::MsgWaitForMultipleObjects(3, waits, FALSE, INFINITE, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0 + 3) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
      continue;
    }
    // Closed, crashed, or the app has gone: the folder is let go only once
    // the browser has written its data out and its other processes ended.
    ::Sleep(linger_ms);
    ::CloseHandle(lock);
    return woke == WAIT_OBJECT_0 + 2 ? 1 : 0;
  }
}
