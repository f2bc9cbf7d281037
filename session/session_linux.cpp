// The desktop session on Linux: the session manager (org.gnome.SessionManager,
// which GNOME, and the desktops that took its interface, run on the session
// bus; else an XSMP manager, as Xfce's, KDE's and LXQt's are:
// xsmp_linux.cpp), logind's delay of shutdown and sleep (on the system bus),
// and the termination signals. Everything but the signal thread runs on the GUI
// thread, from its GLib main loop.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "session/bus_linux.h"
#include "session/session.h"
#include "session/termination_signals_linux.h"
#include "session/xsmp_linux.h"

namespace vtl::session {
namespace {

// What the desktop shows beside the game while it waits for the saves.
constexpr char kSavingReason[] = "Saving your progress";

constexpr char kManagerName[] = "org.gnome.SessionManager";
constexpr char kManagerPath[] = "/org/gnome/SessionManager";
constexpr char kManagerInterface[] = "org.gnome.SessionManager";
constexpr char kClientInterface[] = "org.gnome.SessionManager.ClientPrivate";
constexpr guint kInhibitLogout = 1;  // GsmInhibitorFlag

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindInterface[] = "org.freedesktop.login1.Manager";

// Calls made while the process ends wait this long at most for their answer.
constexpr int kEndingCallMs = 1000;

// The session's state, shared with the D-Bus callbacks and with the threads
// that finish the saves, so that a late answer finds it alive.
struct State {
  std::string app_id;
  Game game;
  GCancellable* cancel = g_cancellable_new();
  bool ending = false;  // the Session has gone; callbacks do nothing more

  // The session manager.
  GDBusConnection* session_bus = nullptr;
  gulong bus_closed_handler = 0;
  bool bus_gone = false;    // the session bus has closed: nothing more is said on it
  std::string client_path;  // registered when not empty
  guint client_signals = 0;
  bool session_ended = false;  // EndSession came: the answer goes when the saves are done
  guint32 logout_cookie = 0;   // the log-out inhibited while the saves are written
  bool logout_saving = false;  // a save for the end-of-session query is under way
  bool logout_saved = false;   // it is done; let go of the cookie as soon as it comes

  // The XSMP manager's client, where the session has no GNOME manager: one
  // protocol to one manager (GNOME's also speaks XSMP, for older programs).
  std::unique_ptr<XsmpClient> xsmp;

  // logind.
  GDBusConnection* system_bus = nullptr;
  guint logind_signals = 0;
  // The delays of shutdown and of sleep, each held while its fd is open and
  // asked for apart, so that one that logind refuses (an operation under way)
  // leaves the other held; a refused one is asked again, later each time.
  struct Delay {
    const char* what;
    int fd = -1;
    bool asked = false;
    guint retry = 0;  // the source that asks again
    int refusals = 0;
  };
  Delay shutdown_delay{"shutdown"};
  Delay sleep_delay{"sleep"};

  ~State() {
    if (bus_closed_handler != 0) g_signal_handler_disconnect(session_bus, bus_closed_handler);
    if (client_signals != 0) g_dbus_connection_signal_unsubscribe(session_bus, client_signals);
    if (logind_signals != 0) g_dbus_connection_signal_unsubscribe(system_bus, logind_signals);
    for (Delay* delay : {&shutdown_delay, &sleep_delay}) {
      if (delay->retry != 0) g_source_remove(delay->retry);
      if (delay->fd >= 0) close(delay->fd);
    }
    g_clear_object(&session_bus);
    g_clear_object(&system_bus);
    g_clear_object(&cancel);
  }
};

// A reference to the state for a C callback, dropped by the callback.
using Ref = std::shared_ptr<State>;
Ref* hold(const Ref& state) {
  return new Ref(state);
}
Ref take(gpointer data) {
  Ref* held = static_cast<Ref*>(data);
  Ref state = std::move(*held);
  delete held;
  return state;
}

// Runs `fn` on the GUI thread's loop (the thread-default context of join).
void on_gui(const Ref& state, std::function<void(State&)> fn) {
  struct Job {
    Ref state;
    std::function<void(State&)> fn;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        guarded([job] {
          if (!job->state->ending) job->fn(*job->state);
        });
        return G_SOURCE_REMOVE;
      },
      new Job{state, std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Asks the game for its saves now; `then` runs on the GUI thread once they
// are written.
void save_now(const Ref& state, std::function<void(State&)> then) {
  if (!state->game.save_now) {
    then(*state);
    return;
  }
  state->game.save_now([state, then = std::move(then)]() mutable { on_gui(state, std::move(then)); });
}

// A call whose answer nobody needs.
void call_and_forget(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                     const char* method, GVariant* parameters) {
  g_dbus_connection_call(bus, name, path, interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// --- The session manager ------------------------------------------------------

void let_logout_go(State& s) {
  if (s.logout_cookie == 0 || s.session_bus == nullptr || s.bus_gone) return;
  call_and_forget(s.session_bus, kManagerName, kManagerPath, kManagerInterface, "Uninhibit",
                  g_variant_new("(u)", s.logout_cookie));
  s.logout_cookie = 0;
}

void on_logout_inhibited(GObject* bus, GAsyncResult* result, gpointer data) {
  const Ref state = take(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply == nullptr) return;
  g_variant_get(reply, "(u)", &state->logout_cookie);
  g_variant_unref(reply);
  // The saves may have been done before the cookie came.
  if ((state->logout_saved && !state->session_ended) || state->ending) let_logout_go(*state);
}

// The session is about to end (log-out, shutdown, restart): the log-out
// waits, with the reason shown, until the saves are written; the game goes
// on, for the end may still be called off.
void query_end_session(const Ref& state) {
  State& s = *state;
  const bool start = !s.logout_saving;
  if (start) {
    s.logout_saving = true;
    s.logout_saved = false;
    g_dbus_connection_call(s.session_bus, kManagerName, kManagerPath, kManagerInterface, "Inhibit",
                           g_variant_new("(susu)", s.app_id.c_str(), 0u, kSavingReason, kInhibitLogout),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, s.cancel,
                           on_logout_inhibited, hold(state));
  }
  // Ready as far as this client goes, at once, before anything else (GNOME
  // gives its clients a second, and holds the log-out with "Not responding"
  // for a late one): the inhibitor, asked for just before on the same
  // connection, which the bus hands on in order, holds the log-out until the
  // saves are written.
  call_and_forget(s.session_bus, kManagerName, s.client_path.c_str(), kClientInterface, "EndSessionResponse",
                  g_variant_new("(bs)", TRUE, ""));
  if (start) {
    save_now(state, [](State& later) {
      later.logout_saving = false;
      later.logout_saved = true;
      // Once the session's end has come, the cookie stays until its answer
      // has gone (the Session's end).
      if (!later.session_ended) let_logout_go(later);
    });
  }
}

void on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant*, gpointer data) {
  const Ref state = *static_cast<Ref*>(data);
  if (state->ending) return;
  const std::string_view name(signal);
  guarded([&] {
    if (name == "QueryEndSession") {
      query_end_session(state);
    } else if (name == "EndSession") {
      // The session ends: the game closes as the player's close does; the
      // answer goes once its last saves are written (when the Session goes).
      state->session_ended = true;
      if (state->game.close) state->game.close();
    } else if (name == "Stop") {
      if (state->game.close) state->game.close();
    }
    // CancelEndSession: the game goes on as it was.
  });
}

// No GNOME session manager: the one that SESSION_MANAGER names, if any.
void speak_xsmp(State& s) {
  if (s.xsmp == nullptr && !s.ending) s.xsmp = XsmpClient::connect(s.game);
}

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  const Ref state = take(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // Nobody on the bus has the name: a desktop of another kind.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      speak_xsmp(*state);
    g_clear_error(&error);
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  state->client_path = path;
  g_variant_unref(reply);
  if (state->ending) return;
  state->client_signals = g_dbus_connection_signal_subscribe(
      state->session_bus, kManagerName, kClientInterface, nullptr, state->client_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_client_signal, hold(state),
      [](gpointer held) { delete static_cast<Ref*>(held); });
}

// The session bus has gone: under dbus-run-session or dbus-launch that is
// the only sign of the session's end that the game gets. The game closes as
// the player's close does.
void on_session_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  State& s = *static_cast<State*>(data);
  guarded([&] {
    s.bus_gone = true;
    if (!s.ending && s.game.close) s.game.close();
  });
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  const Ref state = take(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) {
    speak_xsmp(*state);
    return;
  }
  state->session_bus = bus;
  // GDBus would raise SIGTERM on the bus's end, in this thread, where the
  // termination signals are blocked: it would stay pending for ever. The
  // connection is the process's one session bus, whoever asked for it first.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  state->bus_closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_session_bus_closed), state.get());
  if (g_dbus_connection_is_closed(bus)) on_session_bus_closed(bus, TRUE, nullptr, state.get());
  if (state->ending) return;
  const char* autostart = std::getenv("DESKTOP_AUTOSTART_ID");
  g_dbus_connection_call(bus, kManagerName, kManagerPath, kManagerInterface, "RegisterClient",
                         g_variant_new("(ss)", state->app_id.c_str(), autostart != nullptr ? autostart : ""),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, state->cancel,
                         on_registered, hold(state));
}

// --- logind -------------------------------------------------------------------

// A refused delay is asked for again after this, twice as long after each
// refusal in a row, at most kRetryMaxMs.
constexpr guint kRetryFirstMs = 1000;
constexpr guint kRetryMaxMs = 60000;

void take_delay(const Ref& state, State::Delay& delay);

struct DelayCall {
  Ref state;
  State::Delay* delay;
};

void on_delay_taken(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<DelayCall> call(static_cast<DelayCall*>(data));
  State& s = *call->state;
  State::Delay& delay = *call->delay;
  delay.asked = false;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(bus), &fds, result, &error);
  if (reply == nullptr) {
    // No logind: nothing to wait for. Refused (logind in the middle of a
    // shutdown or a sleep, say): asked again in a while.
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
    g_clear_error(&error);
    if (absent || s.ending || delay.retry != 0) return;
    const guint after = std::min<guint>(kRetryMaxMs, kRetryFirstMs << std::min(delay.refusals, 6));
    ++delay.refusals;
    delay.retry = g_timeout_add_full(
        G_PRIORITY_DEFAULT, after,
        [](gpointer data) -> gboolean {
          auto* again = static_cast<DelayCall*>(data);
          again->delay->retry = 0;
          guarded([again] { take_delay(again->state, *again->delay); });
          return G_SOURCE_REMOVE;
        },
        new DelayCall{call->state, &delay}, [](gpointer data) { delete static_cast<DelayCall*>(data); });
    return;
  }
  delay.refusals = 0;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  g_clear_object(&fds);
  if (fd < 0) return;
  if (s.ending || delay.fd >= 0) {
    close(fd);
    return;
  }
  delay.fd = fd;
}

// Shutdown or sleep waits for the game (as long as logind's
// InhibitDelayMaxSec allows) until it lets go of the delay.
void take_delay(const Ref& state, State::Delay& delay) {
  State& s = *state;
  if (delay.fd >= 0 || delay.asked || delay.retry != 0 || s.ending || s.system_bus == nullptr) return;
  delay.asked = true;
  g_dbus_connection_call_with_unix_fd_list(
      s.system_bus, kLogindName, kLogindPath, kLogindInterface, "Inhibit",
      g_variant_new("(ssss)", delay.what, s.app_id.c_str(), kSavingReason, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, s.cancel, on_delay_taken, new DelayCall{state, &delay});
}

void let_delay_go(State::Delay& delay) {
  if (delay.fd < 0) return;
  close(delay.fd);
  delay.fd = -1;
}

void on_logind_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer data) {
  const Ref state = *static_cast<Ref*>(data);
  if (state->ending || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  const std::string_view name(signal);
  if (name != "PrepareForShutdown" && name != "PrepareForSleep") return;
  const bool shutdown = name == "PrepareForShutdown";
  gboolean start = FALSE;
  g_variant_get(parameters, "(b)", &start);
  guarded([&] {
    State::Delay& delay = shutdown ? state->shutdown_delay : state->sleep_delay;
    if (start) {
      // The machine goes down or to sleep once the delay is let go: the saves
      // first. After a shutdown the session's own end closes the game.
      save_now(state, [shutdown](State& later) {
        let_delay_go(shutdown ? later.shutdown_delay : later.sleep_delay);
      });
    } else {
      // Back from sleep, or the shutdown was called off: the next one waits too.
      take_delay(state, delay);
    }
  });
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  const Ref state = take(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;  // no system bus: nothing to wait for
  state->system_bus = bus;
  if (state->ending) return;
  state->logind_signals = g_dbus_connection_signal_subscribe(
      bus, kLogindName, kLogindInterface, nullptr, kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_logind_signal, hold(state), [](gpointer held) { delete static_cast<Ref*>(held); });
  take_delay(state, state->shutdown_delay);
  take_delay(state, state->sleep_delay);
}

class LinuxSession final : public Session {
 public:
  explicit LinuxSession(Ref state) : state_(std::move(state)) {}

  bool ending() const override { return state_->session_ended; }

  // The process is about to end, its last saves written: the session
  // manager hears that this client is done (after EndSession, its answer),
  // and then every inhibitor goes (GNOME ends its wait for the clients'
  // answers at the first inhibitor let go of).
  ~LinuxSession() override {
    State& s = *state_;
    s.xsmp.reset();  // the XSMP manager hears that the client has left
    s.ending = true;
    g_cancellable_cancel(s.cancel);
    // The subscriptions hold the state: they go first.
    if (s.client_signals != 0) g_dbus_connection_signal_unsubscribe(s.session_bus, s.client_signals);
    if (s.logind_signals != 0) g_dbus_connection_signal_unsubscribe(s.system_bus, s.logind_signals);
    s.client_signals = 0;
    s.logind_signals = 0;
    if (s.session_bus != nullptr && !s.bus_gone && !s.client_path.empty()) {
      if (s.session_ended) {
        GVariant* reply =
            g_dbus_connection_call_sync(s.session_bus, kManagerName, s.client_path.c_str(), kClientInterface,
                                        "EndSessionResponse", g_variant_new("(bs)", TRUE, ""), nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, kEndingCallMs, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      } else {
        // An ordinary close: the manager's answer changes nothing, and a
        // busy manager's would hold the end. The bus's round trip below
        // sees that it has the message.
        call_and_forget(s.session_bus, kManagerName, kManagerPath, kManagerInterface, "UnregisterClient",
                        g_variant_new("(o)", s.client_path.c_str()));
      }
      let_logout_go(s);
      // The client's last word and the log-out's Uninhibit reach the bus
      // before the delays go and the process ends.
      reach_bus(s.session_bus, kEndingCallMs);
    }
    for (State::Delay* delay : {&s.shutdown_delay, &s.sleep_delay}) {
      if (delay->retry != 0) g_source_remove(delay->retry);
      delay->retry = 0;
      let_delay_go(*delay);
    }
  }

 private:
  Ref state_;
};

// --- Termination signals ------------------------------------------------------

// The handler only writes the signal's number to a pipe; the thread of the
// signals reads it.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t signal_seen = 0;

extern "C" void on_termination_signal(int signal_number) {
  signal_seen = 1;
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void reach_bus(GDBusConnection* bus, int timeout_ms) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

bool session_bus_exists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

std::unique_ptr<Session> join(const std::string& app_id, Game game) {
  auto state = std::make_shared<State>();
  state->app_id = app_id;
  state->game = std::move(game);
  if (session_bus_exists()) {
    g_bus_get(G_BUS_TYPE_SESSION, state->cancel, on_session_bus, hold(state));
  } else {
    speak_xsmp(*state);
  }
  g_bus_get(G_BUS_TYPE_SYSTEM, state->cancel, on_system_bus, hold(state));
  return std::make_unique<LinuxSession>(std::move(state));
}

void take_termination_signals(std::function<void()> close) {
  // Blocked in every thread that the launcher starts (each inherits the mask
  // of the thread that starts it) but one of its own, which takes them
  // through a handler and a pipe. The engine's processes inherit the mask
  // too, so a SIGTERM or SIGHUP to the whole group stays pending in them
  // instead of ending the page before its flush; they end when the launcher
  // does, as its engine's processes always do. Every other program started
  // from the process gets them back as it starts (spawn_linux.cpp).
  // (Threads that libraries start before main, which block nothing, run the
  // same handler.)
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;  // the signals then end the program as before
  const sigset_t set = termination_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread([set, close = std::move(close)] {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      bool closing = false;
      int interrupts = 0;
      for (;;) {
        unsigned char signal_number = 0;
        const ssize_t got = read(signal_pipe[0], &signal_number, 1);
        if (got != 1) {
          if (got < 0 && errno == EINTR) continue;
          return;
        }
        if (signal_number == SIGINT && ++interrupts >= 2) {
          // The player's second Ctrl+C: the end the signal itself gives.
          ::signal(SIGINT, SIG_DFL);
          raise(SIGINT);
          _exit(128 + SIGINT);
        }
        if (closing) continue;  // the close under way goes on to its end
        closing = true;
        guarded([&] {
          if (close) close();
        });
      }
    }).detach();
  } catch (...) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool termination_signal_seen() {
  return signal_seen != 0;
}

void release_termination_signals_in_child() {
  const sigset_t set = termination_signals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vtl::session
