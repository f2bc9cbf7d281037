#pragma once
// The desktop session that the game runs in: what the system asks of the
// game when it ends the session (log-out, shutdown, suspend, the process's
// termination signals), and the game's answers. One small seam, one file per
// platform (session_linux.cpp: the session manager and logind over D-Bus,
// and the POSIX signals; session_win32.cpp), chosen by CMake.
//
// The session only asks; the program does the work through `Game`: the
// saves now (the page's flush, then every save it handed over written), or
// the close that every end of the game takes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vtl::session {

struct Game {
  // Saves now as the close does, but the game goes on: the page's flush,
  // then every save handed over written. `done` follows once written, or
  // once the close's bounds have passed, on any thread. Called on the GUI
  // thread.
  std::function<void(std::function<void()> done)> save_now;
  // Closes the game as the player's close does. Any thread, never waits.
  std::function<void()> close;
};

// The game's part in the desktop session, from when its window exists until
// its last saves are written: while it lives the game is registered with the
// session manager and holds the system's delay of shutdown and sleep (where
// there are such services), and lets go of both when it goes.
class Session {
 public:
  virtual ~Session() = default;
  // Whether the session manager has said that the session ends and waits
  // for the game's answer, which goes as the Session does. Until then the
  // game lets go of nothing it holds for the desktop (its idle inhibitor
  // included): GNOME's manager ends its wait for the answers at the first
  // inhibitor let go of. GUI thread.
  virtual bool ending() const { return false; }
};

// Joins the desktop session as `app_id` (the reverse-DNS name of the game,
// as its desktop entry and window class name it). Call on the GUI thread
// before its loop runs; the session's requests come from that loop. Never
// fails: without the desktop's services nothing changes.
std::unique_ptr<Session> join(const std::string& app_id, Game game);

// The game's window as the desktop knows it: what an inhibitor is tied to
// where the desktop ties it to a window. Zero or null where the window is
// not of that kind.
struct GameWindow {
  std::uint64_t x11_window = 0;  // the X11 window id
  void* wl_display = nullptr;    // native Wayland: the wl_display and the window's wl_surface
  void* wl_surface = nullptr;
};

// Keeps the screen awake (no screen saver, no blanking, no lock for want of
// input) while the game is in front, as a video player does: with a gamepad,
// or a game that is watched more than clicked, the desktop would otherwise
// think the player gone. Linux: the session manager's idle inhibitor, the
// freedesktop screen saver's, and on native Wayland the compositor's
// (idle_linux.cpp, idle_wayland.cpp); Windows: the GUI thread's execution
// state (session_win32.cpp). Whichever the desktop has; none changes nothing.
// Everything on the GUI thread, and nothing waits for the desktop's answer.
class IdleInhibitor {
 public:
  // Lets go of what is held, and waits a little (never past a second) for
  // the desktop to have heard it.
  virtual ~IdleInhibitor() = default;
  // The game is in front in `window`: the screen stays awake from now on.
  // Again without release() in between changes nothing.
  virtual void hold(const GameWindow& window) = 0;
  // It is not any more: what hold() took is let go (an answer still on its
  // way is let go as it comes).
  virtual void release() = 0;
};

// `app_id` is the name the desktop shows it under. Call on the GUI thread.
std::unique_ptr<IdleInhibitor> make_idle_inhibitor(const std::string& app_id);

// The process's termination signals (POSIX: SIGTERM, SIGHUP and SIGINT, as
// log-out, logind's stop of the session and Ctrl+C send them, to the
// launcher alone or to its whole process group) close the game through
// `close`, once; more of them while the close runs change nothing, but for
// a second SIGINT (the player's second Ctrl+C), which ends the process at
// once. The engine's processes, started later, are spared the signals sent
// to the group, so that the page lives for its flush; they end with the
// launcher. Every other program that the process starts (what GLib, GTK or
// libdbus run, the player's browser) gets them as the system sends them
// (spawn_linux.cpp, linked into the launcher). Call first thing in main,
// before any other thread exists.
void take_termination_signals(std::function<void()> close);

// Whether a termination signal has come since take_termination_signals. Any
// thread.
bool termination_signal_seen();

// For a program that the game starts for the player (their browser), in its
// child process before it runs: the termination signals back as the system
// gives them. Async-signal-safe. Nothing on platforms without such signals.
void release_termination_signals_in_child();

}  // namespace vtl::session
