#pragma once
// What the Windows host (host_win32.cpp) lets a test put in place of the
// system's own.

#include <windows.h>

namespace vtl::win32 {

// Where the game's window hands a request of the system's to start the
// screen saver or to let the display sleep (WM_SYSCOMMAND with SC_SCREENSAVE
// or SC_MONITORPOWER) that it lets through: DefWindowProcW, which starts
// them, or what a test puts in its place; returns the call it replaces. GUI
// thread, before the game's window exists.
using DefaultWindowCall = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
DefaultWindowCall replace_screen_saver_default(DefaultWindowCall call);

}  // namespace vtl::win32
