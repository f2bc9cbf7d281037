#pragma once
// The guard at C callbacks and thread entries. An exception that reaches a C
// library's frames (GLib, Win32, COM) or leaves a thread's entry ends the
// process: what runs there runs inside guarded(), and a failure in it is
// dropped where it happened.

#include <utility>

namespace vtl {

// Runs `fn`; whatever it throws goes no further.
template <class Fn>
void guarded(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
  }
}

// Runs `fn` and gives its result, or `fallback` when it threw.
template <class T, class Fn>
T guarded(T fallback, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return fallback;
  }
}

}  // namespace vtl
