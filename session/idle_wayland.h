#pragma once
// The compositor's idle inhibitor on native Wayland (zwp_idle_inhibit_manager_v1,
// which sway and the other wlroots compositors, KWin and others honour; GNOME's
// compositor too). It is tied to the window's surface, and the compositor
// honours it only while that surface is seen. Part of the Linux IdleInhibitor
// (idle_linux.cpp), on the GUI thread, on the display that GDK reads: its
// events come through GDK's own dispatch, so nothing here waits on the
// compositor.

#include <memory>

namespace vtl::session {

class WaylandIdle {
 public:
  WaylandIdle();
  ~WaylandIdle();
  WaylandIdle(const WaylandIdle&) = delete;
  WaylandIdle& operator=(const WaylandIdle&) = delete;

  // `display` and `surface` are the wl_display and the window's wl_surface;
  // nothing when either is null (not a Wayland window). The inhibitor comes
  // as soon as the compositor has named its manager (none when it has none).
  void hold(void* display, void* surface);
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vtl::session
