#pragma once
// The one kind of static object the program keeps: one built on first use and
// never destroyed, for what threads still running at the process's end may
// use (the paths settled at program load, a record that tests read from other
// threads). Its destructor never runs, so nothing it holds can go away under
// such a thread; what it holds is let go of with the process.

#include <new>
#include <utility>

namespace vtl {

// A function-local `static NoDestructor<T> x(args...);` builds T in place,
// once (thread-safe, as every local static), and never destroys it.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // T's destructor never runs

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vtl
