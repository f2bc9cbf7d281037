#pragma once
// The page's own dialogs (alert, confirm, prompt, the question before a page
// that asks is left) in the program's boxes, titled with the game's name, as
// the loader's ask_script_dialog (engine_webview2.h) asks them.

#include <windows.h>

#include <string>

#include "webview2/engine_webview2.h"

namespace vtl::win32 {

// Modal to `owner`, until the player answers: true for OK, false for Cancel;
// a prompt's answer in `text`, which holds its default text on the way in.
// GUI thread.
bool ask_script_dialog(HWND owner, const ScriptDialog& dialog, const std::wstring& title, std::wstring& text);

}  // namespace vtl::win32
