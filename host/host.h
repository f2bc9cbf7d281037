#pragma once
// The seam to the web-view host: desktop windows with an embedded web engine.
//
// `Host` has a non-virtual public surface over protected per-backend hooks.
// The public layer (host.cpp) does what every backend shares: argument checks,
// the hand-over of calls to the GUI thread, the bridge's message envelope with
// its secret, page token and origin checks, the workers that run bridge
// calls, and the close that waits for the page's flush (on a thread of its
// own that watches the closing windows' bounds). A
// backend (host_gtk.cpp; host_fake.cpp for tests) implements the hooks, which
// the public layer only ever calls on the GUI thread.
//
// The GUI thread is the thread that constructed the host; it must be the one
// that later calls `run`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/page_bridge.h"
#include "host/window_control.h"
#include "json/json_pool.h"

namespace vtl {

class Host;
// A bridge call's argument text on its way in parts (host.cpp).
struct IncomingText;
namespace server {
class PageGate;
}

// Release builds give the game no engine context menu, no developer tools and
// no browser keys; debug builds keep them for the game's developer.
#ifdef NDEBUG
inline constexpr bool kReleaseBuild = true;
#else
inline constexpr bool kReleaseBuild = false;
#endif

struct WindowOptions {
  std::string title;
  std::string url;  // an http or https address
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool fullscreen = false;       // full screen from the first time the window is shown
  PageBridge* bridge = nullptr;  // what the page's bridge calls reach; none when null. Must outlive the host.
  // Shut by a backend whose engine needs it before each load of `url` it
  // asks for, opened once the engine says that load has begun (see
  // content_server/page_gate.h). None when null.
  std::shared_ptr<server::PageGate> page_gate;
  // Whether the page goes out cross-origin isolated (and may share memory);
  // a backend whose engine must know before its first page waits for it.
  // False when not given.
  std::shared_future<bool> isolated;
};

// A window of the host. The host owns it and never frees a handle while it
// lives, so a handle held by another thread stays valid after the window has
// closed; operations on a closed window fail. As the bridge object's window
// control, it forwards to the host's operations.
class Window final : public WindowControl {
 public:
  ~Window();

  Host& host() const { return host_; }
  int id() const { return id_; }
  const WindowOptions& options() const { return options_; }
  // Scheme, host and port of options().url: the only origin whose top-level
  // page the bridge answers.
  const std::string& origin() const { return origin_; }

  std::optional<bool> is_fullscreen() override;
  bool toggle_fullscreen() override;
  bool resize(int width, int height) override;
  bool move(int x, int y) override;
  bool close() override;
  std::optional<std::chrono::steady_clock::time_point> close_began() const override;
  std::chrono::steady_clock::time_point last_progress() const override;
  std::chrono::milliseconds close_bound() const override;

 private:
  friend class Host;
  // What the host keeps of the window (host.cpp): its close and flush, the
  // page now in it, a big call's parts, whether it is shown.
  struct State;
  Window(Host& host, int id, WindowOptions options, std::string origin);

  Host& host_;
  const int id_;
  const WindowOptions options_;
  const std::string origin_;
  const std::unique_ptr<State> state_;
};

// A window as the desktop knows it, for what the desktop ties to a window
// (the inhibitor of its screen saver). Zero or null where the window is not
// of that kind.
struct NativeWindow {
  std::uint64_t x11_window = 0;  // the X11 window id
  void* wl_display = nullptr;    // native Wayland: the display's wl_display and the window's wl_surface
  void* wl_surface = nullptr;
};

// "scheme://host[:port]" of an http or https address, scheme and host in lower
// case; empty for anything else: another scheme, an address with a user part
// ("http://x@host/"), and one that does not parse as the engines write
// addresses (a host of other characters, a port that is empty, too large or
// written with a leading 0).
std::string origin_of(std::string_view url);

// What a top-level page at `url` is to a window whose page is on `origin`
// (the engines call this on every page the window is about to show).
enum class PageAt {
  own,      // the window's own origin: scheme, host and port exactly its own
  web,      // a web address of another origin: for the player's browser, not the window
  neither,  // no origin of its own (a user part, an address that does not parse, about:, data:,
            // blob:, file:): neither shown in the window nor opened anywhere
};
PageAt page_at(std::string_view url, std::string_view origin);

class Host {
 public:
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host();

  // Creates a window; it is in windows() as soon as this returns, also before
  // the GUI loop runs (a backend may build the platform window when the loop
  // starts). Any thread. nullptr when the options are unusable (no address,
  // a size that is not positive) or the backend refuses.
  Window* create_window(WindowOptions options);

  // The open windows in the order of creation. Any thread.
  std::vector<Window*> windows() const;

  // Adds a handler that the host runs on the GUI thread once, when the
  // window's close begins (window manager close, Alt+F4, close(), the end of
  // the session, the window destroyed from outside), while its page can still
  // run script. Handlers cannot veto the close. Any thread. False when the
  // window has closed.
  bool on_closing(Window& window, std::function<void()> handler);

  // Starts the close of `window` as the player's close does: the window is
  // hidden at once, the closing handlers run (the flush), and the window is
  // destroyed once the page's bridge says that everything the page handed
  // over has been sent, or when the page has sent nothing for a second, and
  // at most kCloseBound after the close began. Any thread, never waits.
  // False when the window has closed or the GUI loop is over.
  bool close(Window& window);

  // Starts the page's flush without closing the window: the end of the
  // session (or a suspend) wants the saves now, and the game goes on if it
  // is called off. The caller then runs the flush script in the page; the
  // flush is settled (flush_settled) once the page's bridge says that
  // everything it handed over is sent, or after the close's bounds, and no
  // bridge call is queued or running. Any thread. False when the window has
  // closed or is closing (the close has its own flush).
  bool begin_flush(Window& window);
  bool flush_settled(const Window& window);
  // begin_flush of `window` and of every other open window that is not
  // closing (the closing handlers of `window` run the flush in each): the
  // windows whose flush began, `window` first; empty when `window`'s could
  // not begin. They have all had their say once flushes_settled.
  std::vector<Window*> begin_flush_all(Window& window);
  bool flushes_settled(const std::vector<Window*>& windows);
  // The end of the session (or a suspend) asks for the saves now, the game
  // going on: begin_flush_all, the closing handlers run (the pages' flush)
  // while the windows stay, and `done` runs on the GUI thread once every
  // flush has settled. Any thread, never waits. False (and no `done`) when the window
  // has closed or is closing, or the loop is over.
  bool save_now(Window& window, std::function<void()> done);

  // The bounds of a close. The flush: a page that says nothing for this long
  // is not waited for, unless its flush returned a Promise that has not
  // settled yet. Everything: while the page is still sending (a big save's
  // parts) or its flush's Promise is pending, the close waits at most this
  // long in all.
  static constexpr std::chrono::milliseconds kFlushBound{1000};
  static constexpr std::chrono::milliseconds kCloseBound{30000};
  // A page that is still loading when the close begins is waited for this
  // long from the close's start, and flushed once it has loaded.
  static constexpr std::chrono::milliseconds kLoadBound{10000};

  // When the last close began (nullopt before any), and when the page last
  // sent anything or a bridge call last finished: what the end of the
  // program measures its waits for the last saves from. Any thread.
  std::optional<std::chrono::steady_clock::time_point> close_began() const;
  std::chrono::steady_clock::time_point last_progress() const;

  // Window operations. Any thread: on the GUI thread they run at once; from
  // another thread they are handed to the GUI thread and wait for it. They
  // fail (false, nullopt) when the window has closed, when the GUI loop has
  // ended or ends before their turn, or when the platform refuses; a call from
  // another thread made after the loop has ended fails at once, never hangs.
  bool run_script(Window& window, std::string script);  // starts it; no result
  bool destroy(Window& window);                         // no closing handlers run
  std::optional<bool> is_fullscreen(Window& window);
  bool toggle_fullscreen(Window& window);
  // The page's size (the window's without the decorations). A backend may
  // fix the window at it until it goes full screen again where the window
  // manager would tile it (GTK: not resizable, which tiling window managers
  // float).
  bool resize(Window& window, int width, int height);
  // x and y are counted from the top left of the work area (the screen
  // without panels and docks) of the monitor the window is on, so that the
  // window stays where the player plays; right after the window has left full
  // screen, of the monitor it was full screen on.
  bool move(Window& window, int x, int y);
  // Brings the window to the front with the keyboard (out of the taskbar
  // when minimised), for a later start of the game. `activation` is that
  // start's token from the desktop (empty when none), which lets the window
  // manager give it the focus. Fails, like the others, also when the window
  // is closing.
  bool present(Window& window, std::string activation = {});

  // How the GUI loop ended.
  enum class LoopEnd {
    closed,  // the last window has closed
    // The loop could not run (no display, no engine; already running or
    // over), or the engine was lost or kept failing.
    failed,
    // The window has closed for the program to start again, on another
    // renderer: its first page drew nothing on this one, and the next
    // renderer down is remembered for the next start (GTK).
    start_again,
  };

  // GUI thread only. Shows the windows and runs the GUI loop until the last
  // window has closed, with the engine's persistent data in `profile_dir`
  // (ephemeral when `private_mode`), and says how it ended. Pending calls
  // from other threads fail once it returns.
  LoopEnd run(const std::filesystem::path& profile_dir, bool private_mode);

  // Waits until no bridge call is queued or running, in either lane, at most
  // `timeout`. For the end of the program, after `run` has returned. True when
  // idle.
  bool wait_for_calls(std::chrono::milliseconds timeout);

  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }

  // Before any window, on the GUI thread: tells the player that another copy
  // of the game runs but does not respond, in a box titled `title`, and asks
  // whether to end it. True when the player asks to end it, false when not,
  // nullopt when no box can be shown (no display).
  std::optional<bool> ask_to_end_unresponsive_copy(const std::string& title);
  // What ends the program when the display goes away under the GUI loop (the
  // X server ended, as at the end of a session): the loop cannot go on, so
  // the backend runs `handler` in its place, on the GUI thread, and it must
  // end the process (the last saves first). Set before run().
  void on_display_lost(std::function<void()> handler) { display_lost_ = std::move(handler); }
  // What keeps the screen awake while the player sees the game: `handler`
  // runs on the GUI thread when a window comes in front, shown and not
  // minimised (true), and when it leaves: minimised, hidden, closing or
  // closed (false), with the window as the desktop knows it. It alternates,
  // true first, for each window. Set before run(); must not throw.
  using InFrontHandler = std::function<void(Window&, bool in_front, const NativeWindow&)>;
  void on_in_front(InFrontHandler handler) { in_front_handler_ = std::move(handler); }

 protected:
  Host();

  // Backend hooks. All run on the GUI thread; none may throw.
  virtual bool do_create(Window& window) = 0;
  virtual bool do_run_script(Window& window, const std::string& script) = 0;
  virtual bool do_destroy(Window& window) = 0;
  virtual std::optional<bool> do_is_fullscreen(Window& window) = 0;
  virtual bool do_toggle_fullscreen(Window& window) = 0;
  virtual bool do_resize(Window& window, int width, int height) = 0;
  virtual bool do_move(Window& window, int x, int y) = 0;
  virtual bool do_present(Window& window, const std::string& activation) = 0;
  virtual LoopEnd do_run(const std::filesystem::path& profile_dir, bool private_mode) = 0;
  // Takes the window off the screen at once, its page still running, for the
  // time its close waits for the page. Nothing by default.
  virtual void do_hide(Window&) {}
  // Any thread, never blocks: makes the GUI thread call run_pending() soon.
  virtual void do_wake() = 0;
  // The box of ask_to_end_unresponsive_copy, shown until the player answers.
  virtual std::optional<bool> do_ask_to_end_unresponsive_copy(const std::string&) { return std::nullopt; }
  // A script expression that yields a function posting one string to the
  // backend's message handler. Evaluated once, before any page script runs.
  virtual std::string bridge_post_expression() const = 0;

  // For backends, on the GUI thread.
  void run_pending();                     // runs the calls handed over by other threads
  void notify_closing(Window& window);    // runs the window's closing handlers
  void notify_destroyed(Window& window);  // the window has gone: out of windows()
  // The player (or the system) asks to close the window: the close of
  // close(), at once. A second request while one is under way changes
  // nothing.
  void begin_close(Window& window);
  // The end of the session holds the closing window: the close neither hides
  // nor destroys it, so that the system can name the game while it waits and
  // the process is not ended before the last saves are written; the backend
  // waits with close_settled() and then destroys it. Before begin_close.
  void hold_for_session(Window& window);
  // The window system shows the window and it is not minimised (true), or
  // it is minimised or hidden (false): from the backend's window-state
  // events, on the GUI thread.
  void window_shown(Window& window, bool shown);
  // The window was mapped anew by the backend itself, with a new native
  // window (GUI thread): what the desktop holds for the old one is taken
  // again for the new one.
  void window_mapped_anew(Window& window);
  // The window as the desktop knows it now (GUI thread). Nothing by default.
  virtual NativeWindow do_native_window(Window&) { return {}; }
  // Whether the window's close (or flush) has begun (GUI thread).
  bool is_closing(const Window& window) const;
  // A page of the opener's own origin asks for a window of its own
  // (window.open, a link with a target): a window of the host's list on
  // `url`, of the size the opener was asked for in its small window, not
  // full screen, with the opener's title, bridge and isolation; the backend
  // gives it the same engine settings as the opener's. It closes by itself
  // (the player's close, its page's window.close(): the backend calls
  // begin_close), its page flushed first as the game's is at its close and
  // the saves it hands over written before it goes; and with its opener,
  // whose close has flushed it with every other window (the program's
  // closing hook). GUI thread; null when the window cannot be made.
  Window* open_page_window(Window& opener, std::string url);
  // The page starts loading, or has loaded. A close (or a flush without
  // one) that began while it loaded waits for the load and then runs the
  // closing handlers again, so that the page that has come is flushed; the
  // flush's quiet bound counts from its load.
  void page_loading(Window& window, bool loading);
  // Whether a close of `window` has nothing left to wait for: the page's
  // bridge has sent everything (or its bounds have passed) and no bridge call
  // is queued or running; or the close's outer bounds have passed.
  bool close_settled(const Window& window);
  // A message from the bridge script of `window`'s page, whose address is now
  // `page_uri`. Answers only our own script on the window's own origin;
  // anything else gets no answer at all. A call's envelope is small: a big
  // argument text comes first in parts of its own, each taken in and
  // acknowledged at once (or, while a few wait for the reader, as it reads
  // one), so that the GUI thread never spends long on one message and window
  // control gets through between the parts; the store lane's worker reads
  // the text as its parts come, and the call runs once its envelope has come
  // after them.
  void handle_message(Window& window, std::string_view text, std::string_view page_uri);
  // The document-start script that gives the window's top frame its bridge.
  std::string bridge_script() const;
  // The same bridge split in two, for a backend whose engine runs scripts in
  // worlds apart, so that neither the secret nor the backend's message
  // handler is within reach of any page script: the page's bridge, without
  // the secret, for the page's world; and its sender, for a world of its own,
  // where the handler is. The page's bridge hands each message to the sender
  // through an event on the document; the sender puts the secret in and posts
  // it with bridge_post_expression()'s function (evaluated in its world).
  // Both for the top frame only, at document start.
  std::string bridge_page_script() const;
  std::string bridge_sender_script() const;
  // Ends the loop for calls from other threads and stops the bridge worker
  // once it has drained its queue. A backend's destructor calls it first, so
  // that no thread reaches a hook of a half-destroyed host.
  void stop_bridge();
  // For backends, on the GUI thread: the display has gone. Runs the
  // on_display_lost handler; never returns.
  [[noreturn]] void display_lost();

 private:
  struct Task;
  using Incoming = IncomingText;
  struct Call {
    Window* window;
    std::int64_t id;
    std::string op;
    std::string args;   // the arguments' JSON text, read on the worker
    std::string token;  // the page that made the call
    // Instead of `args`: the text coming in parts, and the op once the
    // envelope has come.
    std::shared_ptr<Incoming> incoming;
  };

  void take_part(Window& window, std::string_view part);
  // Tells the page that a part of its call `id` was taken in (GUI thread).
  void acknowledge_part(Window& window, const std::string& token, std::int64_t id);
  void drop_parts(Window& window);

  // Runs `fn` on the GUI thread: at once when already there, else handed over
  // and waited for. False when it never ran.
  bool call_on_gui(std::function<void()> fn);
  // Hands `fn` to the GUI thread without waiting. False when the loop is over.
  bool post_to_gui(std::function<void()> fn);
  void end_loop();
  bool is_open(const Window& window) const;

  // Bridge calls run off the GUI thread, so a slow disk never freezes the
  // page, in two lanes of their own, each with one worker and in arrival
  // order: the window control (set_small, exit) and everything else (the
  // saves and loads), so that switching the window or quitting never waits
  // behind a long save, and a page's later save never lands before an
  // earlier one.
  struct Lane {
    std::deque<Call> calls;
    bool running = false;               // a call of the lane is being served
    std::shared_ptr<Incoming> reading;  // the text in parts that the worker reads now, if any
    std::thread worker;
  };
  enum LaneIndex { kStoreLane = 0, kControlLane = 1, kLanes = 2 };

  void serve_calls(Lane& lane);  // a lane's worker
  // Queues `call` in its lane, its worker made on the first call; false when
  // the bridge is stopping.
  bool queue_call(Call&& call, LaneIndex lane);
  // A call in parts, on the store lane's worker: its arguments read as the
  // parts come; false (nothing to answer) when the parts were dropped.
  bool read_incoming(Lane& lane, Call& call, std::optional<json::Document>& args);
  // Hands a save call over to the save store, which answers it later; false,
  // and `args` untouched, when the call is no save.
  bool hand_save_over(const Call& call, json::Document& args);
  void answer(Window& window, const std::string& token, std::int64_t id, bool ok, std::string payload);
  static std::string reply_script(const std::string& token, std::int64_t id, bool ok, std::string_view text,
                                  bool last);
  void answer_part(Window& window, const std::string& token, std::int64_t id,
                   std::shared_ptr<const std::string> text, std::size_t at);
  // The page of `window` has been heard from (GUI thread).
  void heard_from(Window& window, const std::string& token);
  // Destroys closing windows whose page has had its say or its time; runs on
  // a thread of its own from the first close on.
  void watch_closes();
  void note_progress();
  // Tells on_in_front's handler whether the window is in front now, when
  // that has changed (GUI thread).
  void update_in_front(Window& window);

  const std::thread::id gui_thread_;
  const std::string secret_;
  // The storage of the calls' arguments as read (the lanes' workers), kept
  // from one call to the next: a big save's document, let go of by the store
  // once it is written, leaves its chunks here for the next one, which then
  // reads into memory already at hand instead of faulting in fresh pages.
  const std::shared_ptr<json::Pool> args_pool_ = std::make_shared<json::Pool>();
  std::function<void()> display_lost_;  // per run; known only to the injected top-frame script
  InFrontHandler in_front_handler_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Window>> all_windows_;  // never shrinks
  std::deque<std::shared_ptr<Task>> tasks_;
  enum class Loop { not_started, running, over } loop_ = Loop::not_started;

  std::mutex calls_mutex_;
  std::condition_variable calls_cv_;  // a call queued or finished, or stopping
  Lane lanes_[kLanes];                // guarded by calls_mutex_, but for the workers' handles
  int saves_due_ = 0;                 // handed to the save store, not answered yet; guarded by calls_mutex_
  bool stopping_ = false;

  std::thread close_watch_;
  std::condition_variable close_changed_;  // with mutex_: a close began, a page was heard, stopping
  bool close_watch_stopping_ = false;      // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> close_began_;  // guarded by mutex_
  std::atomic<std::int64_t> last_progress_{0};                        // steady clock ticks
};

// The host of this platform (GTK on Linux). Call on the thread that will run
// the GUI loop.
std::unique_ptr<Host> make_platform_host();

}  // namespace vtl
