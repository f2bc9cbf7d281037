#pragma once
// What the bridge object may do with the game's window: the narrow side of the
// host that window control and the delayed close need. The host's windows
// implement it; the program holds the game's window through it alone.

#include <chrono>
#include <optional>

namespace vtl {

class WindowControl {
 public:
  // As Host's operations of the same names, on this window. Any thread: from
  // another thread they are handed to the GUI thread and wait for it; they
  // fail (false, nullopt) when the window has closed or the GUI loop is over.
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual bool toggle_fullscreen() = 0;
  virtual bool resize(int width, int height) = 0;
  virtual bool move(int x, int y) = 0;
  // Starts the close that the player's close takes: the flush, then the
  // last saves. Never waits. False when the window has closed or the GUI
  // loop is over.
  virtual bool close() = 0;

  // When the host's last close began (nullopt before any), and when the page
  // last sent anything or a bridge call last finished. Any thread.
  virtual std::optional<std::chrono::steady_clock::time_point> close_began() const = 0;
  virtual std::chrono::steady_clock::time_point last_progress() const = 0;
  // How long a close waits in all while the page is still sending.
  virtual std::chrono::milliseconds close_bound() const = 0;

 protected:
  ~WindowControl() = default;
};

}  // namespace vtl
