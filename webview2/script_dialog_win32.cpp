#include "webview2/script_dialog_win32.h"

#include <string_view>
#include <vector>

#include "base/guarded.h"

namespace vtl::win32 {
namespace {

constexpr WORD kAnswer = 100;  // the prompt's edit box

// A dialog template in memory (DLGTEMPLATE and its items), for the prompt,
// which no message box asks: Windows has no box with a line to type in.
class Template {
 public:
  Template(const std::wstring& title, int items) {
    dword(DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    dword(0);
    words_.push_back(static_cast<WORD>(items));
    for (short v : {0, 0, 254, 94}) words_.push_back(static_cast<WORD>(v));
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the standard class
    text(title);
    words_.push_back(8);  // the dialog font's points
    text(L"MS Shell Dlg");
  }
  // A control of a standard class (its atom: 0x80 button, 0x81 edit, 0x82 static).
  void item(WORD atom, DWORD style, short x, short y, short cx, short cy, WORD id, std::wstring_view label) {
    if (words_.size() % 2 != 0) words_.push_back(0);  // DWORD aligned
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(0);
    for (short v : {x, y, cx, cy}) words_.push_back(static_cast<WORD>(v));
    words_.push_back(id);
    words_.push_back(0xFFFF);
    words_.push_back(atom);
    text(label);
    words_.push_back(0);  // no creation data
  }
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void dword(DWORD value) {
    words_.push_back(LOWORD(value));
    words_.push_back(HIWORD(value));
  }
  void text(std::wstring_view value) {
    words_.insert(words_.end(), value.begin(), value.end());
    words_.push_back(0);
  }
  std::vector<WORD> words_;
};

struct Prompt {
  std::wstring* text;
};

INT_PTR CALLBACK on_prompt(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  return guarded(INT_PTR{FALSE}, [&]() -> INT_PTR {
    switch (message) {
      case WM_INITDIALOG: {
        ::SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        const auto& prompt = *reinterpret_cast<Prompt*>(lparam);
        const HWND edit = ::GetDlgItem(dialog, kAnswer);
        ::SetWindowTextW(edit, prompt.text->c_str());
        ::SendMessageW(edit, EM_SETSEL, 0, -1);
        ::SetFocus(edit);
        return FALSE;  // the focus is set
      }
      case WM_COMMAND:
        if (LOWORD(wparam) == IDOK) {
          auto& prompt = *reinterpret_cast<Prompt*>(::GetWindowLongPtrW(dialog, DWLP_USER));
          const HWND edit = ::GetDlgItem(dialog, kAnswer);
          std::wstring typed(static_cast<std::size_t>(::GetWindowTextLengthW(edit)) + 1, L'\0');
          typed.resize(
              static_cast<std::size_t>(::GetWindowTextW(edit, typed.data(), static_cast<int>(typed.size()))));
          *prompt.text = typed;
          ::EndDialog(dialog, IDOK);
          return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
          ::EndDialog(dialog, IDCANCEL);
          return TRUE;
        }
        return FALSE;
      default:
        return FALSE;
    }
  });
}

}  // namespace

bool ask_script_dialog(HWND owner, const ScriptDialog& dialog, const std::wstring& title,
                       std::wstring& text) {
  switch (dialog.kind) {
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT:
      ::MessageBoxW(owner, dialog.message.c_str(), title.c_str(), MB_OK);
      return true;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM:
      return ::MessageBoxW(owner, dialog.message.c_str(), title.c_str(), MB_OKCANCEL | MB_ICONQUESTION) ==
             IDOK;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD:
      // A page's words before it is left are not shown, as in browsers.
      return ::MessageBoxW(owner, L"Leave this page?\n\nWhat you changed may not be saved.", title.c_str(),
                           MB_OKCANCEL | MB_ICONWARNING) == IDOK;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT: {
      Template form(title, 4);
      form.item(0x82, SS_LEFT | SS_NOPREFIX, 7, 7, 240, 40, 0xFFFF, dialog.message);
      form.item(0x81, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 52, 240, 14, kAnswer, L"");
      form.item(0x80, BS_DEFPUSHBUTTON | WS_TABSTOP, 136, 73, 52, 14, IDOK, L"OK");
      form.item(0x80, BS_PUSHBUTTON | WS_TABSTOP, 195, 73, 52, 14, IDCANCEL, L"Cancel");
      Prompt prompt{&text};
      return ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), form.get(), owner, on_prompt,
                                       reinterpret_cast<LPARAM>(&prompt)) == IDOK;
    }
  }
  return false;
}

}  // namespace vtl::win32
