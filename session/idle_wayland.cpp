// The compositor's idle inhibitor on native Wayland (idle_wayland.h).

#include "session/idle_wayland.h"

#include <wayland-client.h>

#include <cstring>

#include "idle-inhibit-unstable-v1-client-protocol.h"

namespace vtl::session {

struct WaylandIdle::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;  // asked once, on the first window
  zwp_idle_inhibit_manager_v1* manager = nullptr;
  zwp_idle_inhibitor_v1* inhibitor = nullptr;
  wl_surface* wanted = nullptr;  // the surface to inhibit for, while held

  void inhibit() {
    if (manager == nullptr || wanted == nullptr || inhibitor != nullptr) return;
    inhibitor = zwp_idle_inhibit_manager_v1_create_inhibitor(manager, wanted);
    wl_display_flush(display);
  }

  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto& s = *static_cast<State*>(data);
    if (s.manager != nullptr || std::strcmp(interface, zwp_idle_inhibit_manager_v1_interface.name) != 0)
      return;
    s.manager = static_cast<zwp_idle_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_idle_inhibit_manager_v1_interface, 1));
    s.inhibit();
  }
  static void on_global_remove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kListener{on_global, on_global_remove};
};

WaylandIdle::WaylandIdle() : state_(std::make_unique<State>()) {}

WaylandIdle::~WaylandIdle() {
  release();
  State& s = *state_;
  if (s.manager != nullptr) zwp_idle_inhibit_manager_v1_destroy(s.manager);
  if (s.registry != nullptr) wl_registry_destroy(s.registry);
  if (s.display != nullptr) wl_display_flush(s.display);
}

void WaylandIdle::hold(void* display, void* surface) {
  State& s = *state_;
  if (display == nullptr || surface == nullptr) return;
  if (s.display == nullptr) {
    s.display = static_cast<wl_display*>(display);
    // On the default queue, which GDK dispatches: the manager is named
    // (or not) in GDK's next round, never waited for here.
    s.registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(s.registry, &State::kListener, &s);
    wl_display_flush(s.display);
  }
  s.wanted = static_cast<wl_surface*>(surface);
  s.inhibit();
}

void WaylandIdle::release() {
  State& s = *state_;
  s.wanted = nullptr;
  if (s.inhibitor == nullptr) return;
  zwp_idle_inhibitor_v1_destroy(s.inhibitor);
  s.inhibitor = nullptr;
  wl_display_flush(s.display);
}

}  // namespace vtl::session
