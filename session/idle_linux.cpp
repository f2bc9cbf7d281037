// The screen kept awake on Linux while the game is in front: the session
// manager's idle inhibitor (org.gnome.SessionManager: GNOME, and the desktops
// that took its interface), the freedesktop screen saver's
// (org.freedesktop.ScreenSaver: KDE, Xfce, xscreensaver, and others), both on
// the session bus and taken also from a service that comes after the game
// (one started later, or again), the X server's own screen saver (xset s),
// and on native Wayland the compositor's (idle_wayland.cpp). Whichever is
// there; the calls are asynchronous, on the GUI thread's loop.

#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "session/bus_linux.h"
#include "session/idle_wayland.h"
#include "session/session.h"

namespace vtl::session {
namespace {

// What the desktop shows beside the game while it keeps the screen awake.
constexpr char kReason[] = "Playing";
constexpr guint32 kInhibitIdle = 8;  // GsmInhibitorFlag
constexpr int kEndingCallMs = 1000;

// One service's inhibitor: its cookie while held.
struct Service {
  const char* name;
  const char* path;
  const char* interface;
  const char* release_method;
  bool screen_saver;
  guint32 cookie = 0;
  bool asked = false;  // an Inhibit is on its way
  guint watch = 0;     // the watch of its name on the bus
};

struct State {
  std::string app_id;
  GDBusConnection* bus = nullptr;
  bool bus_asked = false;
  bool wanted = false;     // held, as the game last said
  bool ending = false;     // the inhibitor has gone: what still comes is let go
  bool let_go_of = false;  // something was let go of: the end makes sure that the bus has it
  guint32 x11_window = 0;
  Service manager{"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                  "Uninhibit", false};
  // The freedesktop path; KDE and others also answer at /ScreenSaver,
  // which older ones have alone.
  Service screen_saver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       "org.freedesktop.ScreenSaver", "UnInhibit", true};

  ~State() {
    for (Service* service : {&manager, &screen_saver}) {
      if (service->watch != 0) g_bus_unwatch_name(service->watch);
    }
    g_clear_object(&bus);
  }
};
using Ref = std::shared_ptr<State>;

struct Pending {
  Ref state;
  Service* service;
};

// Whether the session bus is there to be spoken to: once it has closed (the
// session ended), nothing more is said on it.
bool bus_open(const State& s) {
  return s.bus != nullptr && !g_dbus_connection_is_closed(s.bus);
}

void let_go(State& s, Service& service) {
  if (service.cookie == 0 || !bus_open(s)) return;
  g_dbus_connection_call(s.bus, service.name, service.path, service.interface, service.release_method,
                         g_variant_new("(u)", service.cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         nullptr, nullptr, nullptr);
  service.cookie = 0;
  s.let_go_of = true;
}

void take(const Ref& state, Service& service);

void on_inhibited(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  State& s = *pending->state;
  Service& service = *pending->service;
  service.asked = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // A screen saver that is there but not at the freedesktop path.
    const bool elsewhere = service.screen_saver && std::string_view(service.path) != "/ScreenSaver" &&
                           (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
    g_clear_error(&error);
    if (elsewhere) {
      service.path = "/ScreenSaver";
      if (s.wanted && !s.ending) take(pending->state, service);
    }
    return;  // no such service: nothing to hold
  }
  g_variant_get(reply, "(u)", &service.cookie);
  g_variant_unref(reply);
  // Let go of while the answer was on its way.
  if (!s.wanted || s.ending) let_go(s, service);
}

void take(const Ref& state, Service& service) {
  State& s = *state;
  if (!bus_open(s) || service.cookie != 0 || service.asked) return;
  service.asked = true;
  GVariant* parameters = service.screen_saver
                             ? g_variant_new("(ss)", s.app_id.c_str(), kReason)
                             : g_variant_new("(susu)", s.app_id.c_str(), s.x11_window, kReason, kInhibitIdle);
  g_dbus_connection_call(s.bus, service.name, service.path, service.interface, "Inhibit", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_inhibited,
                         new Pending{state, &service});
}

void take_all(const Ref& state) {
  take(state, state->manager);
  take(state, state->screen_saver);
}

// A service has come on the bus (also at the start of the watch, when it is
// there already), or gone: a cookie of one that has gone means nothing to
// the one that comes next.
void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  const auto* pending = static_cast<Pending*>(data);
  if (pending->state->wanted && !pending->state->ending) take(pending->state, *pending->service);
}
void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Pending*>(data)->service->cookie = 0;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Ref> state(static_cast<Ref*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;  // no session bus: nothing to hold
  State& s = **state;
  s.bus = bus;
  if (s.ending) return;
  for (Service* service : {&s.manager, &s.screen_saver}) {
    service->watch = g_bus_watch_name_on_connection(
        bus, service->name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
        new Pending{*state, service}, [](gpointer pending) { delete static_cast<Pending*>(pending); });
  }
}

// The X server's own screen saver, which no service on the bus speaks for:
// suspended for as long as the game is in front, on the game's own
// connection to the server (which the server also lets go of when the
// connection ends).
class XServerSaver {
 public:
  ~XServerSaver() { release(); }
  void hold(std::uint64_t x11_window) {
    if (x11_window == 0 || display_ != nullptr) return;
    Display* display = gdk_x11_get_default_xdisplay();
    int event_base = 0;
    int error_base = 0;
    if (display == nullptr || !XScreenSaverQueryExtension(display, &event_base, &error_base)) return;
    XScreenSaverSuspend(display, True);
    XFlush(display);
    display_ = display;
  }
  void release() {
    if (display_ == nullptr) return;
    XScreenSaverSuspend(display_, False);
    XFlush(display_);
    display_ = nullptr;
  }

 private:
  Display* display_ = nullptr;  // while suspended
};

class LinuxIdleInhibitor final : public IdleInhibitor {
 public:
  explicit LinuxIdleInhibitor(const std::string& app_id) : state_(std::make_shared<State>()) {
    state_->app_id = app_id;
  }

  ~LinuxIdleInhibitor() override {
    State& s = *state_;
    s.ending = true;
    wayland_.release();
    x_saver_.release();
    let_go(s, s.manager);
    let_go(s, s.screen_saver);
    // The process ends soon after: the bus has the last Uninhibit before
    // that, within a bound.
    if (bus_open(s) && s.let_go_of) reach_bus(s.bus, kEndingCallMs);
  }

  void hold(const GameWindow& window) override {
    State& s = *state_;
    if (s.wanted) return;
    s.wanted = true;
    s.x11_window = static_cast<guint32>(window.x11_window);
    wayland_.hold(window.wl_display, window.wl_surface);
    x_saver_.hold(window.x11_window);
    if (s.bus != nullptr) {
      take_all(state_);
    } else if (!s.bus_asked && session_bus_exists()) {
      s.bus_asked = true;
      g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Ref(state_));
    }
  }

  void release() override {
    State& s = *state_;
    s.wanted = false;
    wayland_.release();
    x_saver_.release();
    let_go(s, s.manager);
    let_go(s, s.screen_saver);
  }

 private:
  Ref state_;
  WaylandIdle wayland_;
  XServerSaver x_saver_;
};

}  // namespace

std::unique_ptr<IdleInhibitor> make_idle_inhibitor(const std::string& app_id) {
  return std::make_unique<LinuxIdleInhibitor>(app_id);
}

}  // namespace vtl::session
