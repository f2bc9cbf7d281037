#pragma once
// Timers owned by the object they serve: each object's timers are set on a
// message-only window of its own, and their work runs from that window's
// procedure when the thread's loop (or any modal loop on it: a message box,
// a dialog) dispatches WM_TIMER. No table of the process maps a timer to its
// owner: the window finds its own.

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>

namespace vtl::win32 {

// GUI thread only: made, used and destroyed on the thread whose message loop
// runs it. Neither copied nor moved (its window points back at it).
class Timers {
 public:
  Timers() = default;
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  // Cancels every timer still pending; their work never runs.
  ~Timers();

  // Runs `work` once, `after` from now, as the timer `id` (any number the
  // owner picks); a timer of that id still pending is replaced. The work
  // runs on this thread, from its loop, never inside this call; what it
  // throws goes no further. It may set, cancel or destroy these timers. False
  // when Windows gave no timer (or no window for it): nothing will run.
  bool set(UINT_PTR id, std::chrono::milliseconds after, std::function<void()> work);
  // The timer `id` will not run; nothing when none is pending.
  void cancel(UINT_PTR id);
  // No timer will run.
  void cancel_all();
  bool pending(UINT_PTR id) const { return work_.count(id) != 0; }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void fired(UINT_PTR id);

  HWND window_ = nullptr;  // made at the first timer
  std::map<UINT_PTR, std::function<void()>> work_;
};

}  // namespace vtl::win32
