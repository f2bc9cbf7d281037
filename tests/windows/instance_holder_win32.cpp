// A copy of the game as a later start meets it, for the one-copy tests on
// Windows: a visible window whose close ends the process with status 0, and
// the claim on the profile folder named by the first argument. The second
// says how it answers a later start: "hung" never, "slow" after 4 seconds
// (longer than a later start waits), anything else at once. Once it holds
// the folder it makes the file named by the third argument.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "program/single_instance.h"

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  WNDCLASSW cls{};
  cls.lpfnWndProc = &window_proc;
  cls.hInstance = ::GetModuleHandleW(nullptr);
  cls.lpszClassName = L"VtlInstanceHolder";
  if (::RegisterClassW(&cls) == 0) return 3;
  const HWND window = ::CreateWindowExW(0, cls.lpszClassName, L"instance holder", WS_OVERLAPPEDWINDOW, 0, 0,
                                        200, 100, nullptr, nullptr, cls.hInstance, nullptr);
  if (window == nullptr) return 3;
  ::ShowWindow(window, SW_SHOW);

  vtl::SingleInstance owner{std::filesystem::path(argv[1])};
  if (owner.role() != vtl::SingleInstance::Role::owner) return 4;
  const std::string answers = argv[2];
  owner.on_raise([answers](const std::string&) {
    if (answers == "hung") ::Sleep(INFINITE);
    if (answers == "slow") ::Sleep(4000);
    return true;
  });
  if (FILE* ready = std::fopen(argv[3], "w")) std::fclose(ready);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
