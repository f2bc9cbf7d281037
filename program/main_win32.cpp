// The launcher on Windows: runs game.html, beside this program, as a desktop
// application. A GUI-subsystem program, so no console window comes with it.

#include <windows.h>

#include <versionhelpers.h>

#include <cstdlib>

#include "base/utf16.h"
#include "host/host.h"
#include "product.h"
#include "program/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // First of all: a drive without a medium (a card reader, an optical drive)
  // that the save-folder probe looks at must fail quietly, not ask the player
  // to insert a disk.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The game runs on Windows 10 and later (the calls it makes, the WebView2
  // Runtime it needs); the manifest says so, which lets this check see the
  // version as it is.
  if (!::IsWindows10OrGreater()) {
    ::MessageBoxW(nullptr, L"This game needs Windows 10 or later.", vtl::widen(vtl::product::NAME).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    ::ExitProcess(EXIT_FAILURE);
  }
  // The save store, the bridge object and the host, which threads may use
  // until the process ends (a bridge call on a detached thread may still be
  // saving as it ends): they live in this frame, which is never left, since
  // ExitProcess below ends the process without returning from here.
  vtl::Program program;
  const int status = vtl::run_program(program, vtl::make_platform_host, vtl::join_desktop).status;
  // The content server's thread runs until the end. Returning from here would
  // tear down the program's static objects while it still runs, among them
  // asio's thread-local slot of the running handler (a TlsFree under it) and
  // its error categories; ExitProcess stops the other threads first.
  ::ExitProcess(static_cast<UINT>(status));
}
