// The compositor's end seen before GDK sees it (display_watch_gtk.h).
//
// GDK's Wayland events come from a GSource of GDK_PRIORITY_EVENTS on the
// connection's socket; each of its prepare, check and dispatch calls _exit(1)
// on a broken connection. GLib prepares and checks sources in order of
// priority and stops at the first priority that has a source ready, so a
// source of a higher priority that is ready whenever the socket has hung up
// runs before GDK's can look. It then puts one end of a socket pair in the
// place of the connection's socket (same descriptor number, which libwayland
// and GDK keep using): writes succeed into it and nothing ever comes back,
// and the watch reads and drops what arrives at the other end.

#include "host/display_watch_gtk.h"

#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <utility>

#include "base/guarded.h"

namespace vtl {

struct WaylandDisplayWatch::Source {
  GSource base;
  GPollFD poll;
  int display_fd;
  int quiet_end;  // the far end of the quiet line, once the compositor has gone; -1 before
  bool hung_up;
  std::function<void()>* lost;

  static bool broken(int fd) {
    pollfd look{fd, 0, 0};
    return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLHUP | POLLERR)) != 0;
  }

  static gboolean prepare(GSource* base, gint* timeout) {
    auto* s = reinterpret_cast<Source*>(base);
    *timeout = -1;
    // Ready before GDK's prepare (which flushes, and dies on a broken
    // connection) ever runs on it.
    if (s->quiet_end < 0 && !s->hung_up) s->hung_up = broken(s->display_fd);
    return s->hung_up;
  }

  static gboolean check(GSource* base) {
    auto* s = reinterpret_cast<Source*>(base);
    if (s->quiet_end >= 0) return (s->poll.revents & G_IO_IN) != 0;
    if (s->poll.revents & (G_IO_HUP | G_IO_ERR)) s->hung_up = true;
    return s->hung_up;
  }

  static gboolean dispatch(GSource* base, GSourceFunc, gpointer) {
    auto* s = reinterpret_cast<Source*>(base);
    if (s->quiet_end >= 0) {
      // What GDK still sends (its descriptors with it, which a plain read
      // closes) is dropped.
      char buffer[4096];
      while (read(s->quiet_end, buffer, sizeof buffer) > 0) {
      }
      return G_SOURCE_CONTINUE;
    }
    s->hung_up = false;
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, line) != 0 ||
        dup3(line[0], s->display_fd, O_CLOEXEC) < 0) {
      // Nothing to put in its place: GDK ends the process as it would have.
      return G_SOURCE_REMOVE;
    }
    close(line[0]);
    s->quiet_end = line[1];
    g_source_remove_poll(base, &s->poll);
    s->poll = GPollFD{line[1], G_IO_IN, 0};
    g_source_add_poll(base, &s->poll);
    guarded([s] {
      if (*s->lost) (*s->lost)();
    });
    return G_SOURCE_CONTINUE;
  }

  static void finalize(GSource* base) {
    auto* s = reinterpret_cast<Source*>(base);
    if (s->quiet_end >= 0) close(s->quiet_end);
    delete s->lost;
  }

  static constexpr GSourceFuncs kFuncs{prepare, check, dispatch, finalize, nullptr, nullptr};
};

WaylandDisplayWatch::WaylandDisplayWatch(GdkDisplay* display, std::function<void()> lost) {
  if (display == nullptr || !GDK_IS_WAYLAND_DISPLAY(display)) return;
  const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  if (fd < 0) return;
  GSource* base = g_source_new(const_cast<GSourceFuncs*>(&Source::kFuncs), sizeof(Source));
  auto* s = reinterpret_cast<Source*>(base);
  s->display_fd = fd;
  s->quiet_end = -1;
  s->hung_up = false;
  s->lost = new std::function<void()>(std::move(lost));
  // Hang-ups and errors are reported whatever is asked for; the events
  // themselves stay GDK's.
  s->poll = GPollFD{fd, G_IO_HUP | G_IO_ERR, 0};
  g_source_add_poll(base, &s->poll);
  g_source_set_priority(base, G_PRIORITY_HIGH);
  g_source_set_name(base, "vantorel Wayland display watch");
  g_source_attach(base, nullptr);
  source_ = s;
}

WaylandDisplayWatch::~WaylandDisplayWatch() {
  if (source_ == nullptr) return;
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

}  // namespace vtl
