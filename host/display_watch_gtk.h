#pragma once
// The compositor going away under a native Wayland client: GDK ends the
// process with status 1 as soon as it reads the broken connection, with no
// word to anyone and the page's last saves still on their way. The watch
// sees it first and keeps GDK from ever seeing it, so that the game closes
// as the player's close does. GTK and Wayland only.

#include <gdk/gdk.h>

#include <functional>

namespace vtl {

class WaylandDisplayWatch {
 public:
  // Watches the connection of `display` (a GDK Wayland display) from the GUI
  // thread's loop, ahead of GDK's own events. Once the compositor has gone,
  // GDK's connection is put on a quiet line of the watch's own, which takes
  // whatever GDK still sends and never answers, so that GDK and the engine
  // go on (the page's flush, its saves, the close's bounds); `lost` runs
  // once, on the GUI thread, and must not throw.
  WaylandDisplayWatch(GdkDisplay* display, std::function<void()> lost);
  ~WaylandDisplayWatch();
  WaylandDisplayWatch(const WaylandDisplayWatch&) = delete;
  WaylandDisplayWatch& operator=(const WaylandDisplayWatch&) = delete;

 private:
  struct Source;
  Source* source_ = nullptr;
};

}  // namespace vtl
