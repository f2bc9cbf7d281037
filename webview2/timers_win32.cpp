#include "webview2/timers_win32.h"

#include <algorithm>
#include <utility>

#include "base/guarded.h"

namespace vtl::win32 {
namespace {

constexpr wchar_t kClass[] = L"VantorelTimers";

// The module that holds this code (the program, or a DLL that links it):
// the window class is its own there.
HINSTANCE this_module() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&this_module), &module);
  return module;
}

}  // namespace

Timers::~Timers() {
  if (window_ == nullptr) return;
  cancel_all();
  // The window points at nothing from here on: a WM_TIMER already queued
  // finds no owner.
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  ::DestroyWindow(window_);
}

bool Timers::set(UINT_PTR id, std::chrono::milliseconds after, std::function<void()> work) {
  if (window_ == nullptr) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Timers::procedure;
    wc.hInstance = this_module();
    wc.lpszClassName = kClass;
    ::RegisterClassExW(&wc);  // once per module; later calls find it made
    window_ = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window_ == nullptr) return false;
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  const auto ms = static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(after.count(), 0));
  if (::SetTimer(window_, id, ms, nullptr) == 0) {
    work_.erase(id);
    return false;
  }
  work_[id] = std::move(work);
  return true;
}

void Timers::cancel(UINT_PTR id) {
  if (work_.erase(id) != 0) ::KillTimer(window_, id);
}

void Timers::cancel_all() {
  for (const auto& [id, work] : work_) ::KillTimer(window_, id);
  work_.clear();
}

void Timers::fired(UINT_PTR id) {
  ::KillTimer(window_, id);  // once: a window timer fires again and again
  const auto found = work_.find(id);
  if (found == work_.end()) return;
  std::function<void()> work = std::move(found->second);
  work_.erase(found);
  // The work may destroy this object: nothing of it is touched after.
  vtl::guarded(work);
}

LRESULT CALLBACK Timers::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER) {
    if (auto* timers = reinterpret_cast<Timers*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      timers->fired(static_cast<UINT_PTR>(wparam));
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace vtl::win32
