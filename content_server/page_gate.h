#pragma once
// A gate between the window's engine and the content server: while it is
// shut, the server holds its answers to page loads (navigations), at most a
// bound, until the engine has said that the load it asked for has begun.
// WebKitGTK drops a load when the answer's isolation headers start the switch
// to a new web process before the first process's word that the load began
// has reached the launcher; an answer given only after that word cannot
// overtake it.

#include <atomic>

namespace vtl::server {

class PageGate {
 public:
  // GUI thread: a load of the page is about to be asked for.
  void shut() { open_.store(false, std::memory_order_release); }
  // GUI thread: the engine says the load has begun (or has ended).
  void open() { open_.store(true, std::memory_order_release); }
  // Server thread.
  bool is_open() const { return open_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{true};
};

}  // namespace vtl::server
