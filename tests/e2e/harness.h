#pragma once
// End-to-end harness: a private X display with a window manager, a test page
// that the test drives from outside, and the real launcher in a temp folder.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace vtl::e2e {

// A private X display with a window manager; both stop with the object. By
// default Xvfb on a free display number (1280 x 1024) with openbox.
class XSession {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 1024;

  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
  };
  enum class Wm {
    openbox,  // floating; new windows open on the monitor of the pointer
    i3,       // tiling
    kwin,     // KDE Plasma's (kwin_x11), floating
    none,     // none of the harness's: the session under test brings its own
  };
  struct Options {
    // Two or more: one RandR output each, the first the primary, on an Xorg
    // server with its dummy driver (Xvfb has one output, and GTK sees no
    // monitor that has none). Sizes among Xorg's standard modes. Openbox
    // then keeps a strip of kTopMargin at the top of the screen out of the
    // work area, as a panel does. Empty: Xvfb of kWidth x kHeight.
    std::vector<Box> monitors;
    Wm wm = Wm::openbox;
  };
  static constexpr int kTopMargin = 30;

  // Both throw when the server or the window manager cannot start.
  explicit XSession(const std::filesystem::path& logs);
  XSession(const std::filesystem::path& logs, Options options);
  ~XSession();

  const std::string& display() const { return display_; }
  // Runs a shell command against this display; its standard output.
  std::string x(const std::string& command) const;

  // Visible windows whose name matches `name` (a regular expression).
  std::vector<std::string> windows(const std::string& name) const;
  std::optional<std::string> wait_window(const std::string& name, std::chrono::milliseconds timeout) const;

  std::optional<Box> client_box(const std::string& window) const;  // the window's own area, on the screen
  std::optional<Box> frame_box(const std::string& window) const;   // with the window manager's frame
  bool fullscreen(const std::string& window) const;                // as the window manager says

  void key(const std::string& keys) const;  // as typed on the keyboard
  void point_at(int x, int y) const;        // the pointer, in the screen's coordinates
  // Makes the monitor of RandR output `index` (in the order of
  // Options::monitors) the primary one.
  void set_primary(std::size_t index) const;
  // Asks the window manager to close `window`, as its close button or a
  // taskbar does; it then sends the window WM_DELETE_WINDOW.
  void close(const std::string& window) const;
  void screenshot(const std::filesystem::path& file) const;
  // Ends the X server at once, as when the session's display goes away.
  void end_server() { xvfb_.reset(); }

 private:
  std::unique_ptr<test::Child> xvfb_;
  std::unique_ptr<test::Child> wm_;
  std::string display_;
};

// sway, a tiling Wayland compositor, on its headless backend with one output
// of kWidth x kHeight, in a runtime folder of its own; it stops with the
// object. It refuses to run as root: under root it runs as nobody.
class SwaySession {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;

  explicit SwaySession(const std::filesystem::path& logs);  // throws when it cannot start
  ~SwaySession();

  // What names the compositor to a client, whatever its own XDG_RUNTIME_DIR.
  std::vector<std::string> display() const;
  // Runs swaymsg with `arguments` against this compositor; its standard output.
  std::string msg(const std::string& arguments) const;

 private:
  std::filesystem::path runtime_;
  std::unique_ptr<test::Child> sway_;
};

// A listening TCP socket on 127.0.0.1 at a port the system picks, closed on
// exec: its descriptor and, in `port`, the port; -1 when it cannot be had.
int listen_on_loopback(int backlog, std::uint16_t& port);

// A small HTTP server on 127.0.0.1 that the test page talks to: it fetches
// commands (/next), posts their results (/result) and reports events
// (/report/<kind>). Any other request is recorded and answered with a page.
class PageDriver {
 public:
  PageDriver();
  ~PageDriver();

  std::uint16_t port() const { return port_; }

  // The test page: reports "start" (whether the bridge was there before any
  // page script, and the address's query) and "load", then runs commands.
  // `extra` is more script for the page's head.
  std::string page(const std::string& extra = "") const;
  // The same page's script alone (without <script>), for a page of a
  // test's own.
  std::string script(const std::string& extra = "") const;

  // Runs `body` as the body of an async function in the page: "ok:<result>",
  // "err:<message>", or "" when no answer came in time.
  std::string eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The text of the first report of `kind` not yet taken, waiting for it.
  std::optional<std::string> take_report(const std::string& kind, std::chrono::milliseconds timeout);
  std::vector<std::string> other_requests() const;
  // What every other request is answered with from now on: a page of
  // another site (the driver's origin is not the game's), for frames and
  // pop-ups elsewhere. A plain page unless set.
  void set_elsewhere_page(std::string html);

 private:
  struct Report {
    std::string kind, text;
  };
  void accept_loop();
  void serve(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // guarded by mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::string page_;  // the newest page instance
  std::deque<std::string> commands_;
  std::deque<std::string> results_;
  std::deque<Report> reports_;
  std::vector<std::string> other_requests_;
  std::string elsewhere_page_ = "<!doctype html><title>elsewhere</title><p>Another site.</p>";
};

// One run of the real launcher: a copy of the built program beside a game
// page in a temp folder, with its own save, application-data and home folders.
class LauncherRun {
 public:
  // `page`: the game.html to place beside the launcher; none when empty.
  // `wrapper`: a command line that the launcher's own is appended to (for
  // instance prlimit with its options), none when empty. `env`: more
  // "NAME=value" entries for the launcher's environment; one of a name that
  // the run sets by default replaces it.
  LauncherRun(const XSession& x, const std::filesystem::path& root, const std::string& page,
              const std::vector<std::string>& wrapper = {}, const std::vector<std::string>& env = {});
  // The same on another display: `display` is the environment that names it
  // (for instance WAYLAND_DISPLAY and GDK_BACKEND).
  LauncherRun(const std::vector<std::string>& display, const std::filesystem::path& root,
              const std::string& page, const std::vector<std::string>& wrapper = {},
              const std::vector<std::string>& env = {});
  ~LauncherRun();

  test::Child& process() { return *process_; }
  std::filesystem::path save_folder() const { return root_ / "saves" / "Vantorel"; }
  std::filesystem::path save_file() const { return save_folder() / "GameData.json"; }
  std::filesystem::path profile_folder() const { return save_folder() / "webview_profile"; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<test::Child> process_;
};

// The folder of the files that the environment of a LauncherRun under `root`
// uses (a place to put a default browser for the tests).
std::filesystem::path data_home(const std::filesystem::path& root);
std::filesystem::path config_home(const std::filesystem::path& root);

// Makes a default browser for http and https, for a LauncherRun under `root`,
// that only adds each address it is given as a line of `noted`.
void install_noting_browser(const std::filesystem::path& root, const std::filesystem::path& noted);

// Where screenshots and logs go, for the test named `name`.
std::filesystem::path artifacts(const std::string& name);

// Polls `check` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout);

// A free port on 127.0.0.1 below the system's range for outgoing connections,
// for a test that writes it as the remembered port: on a busy machine an
// outgoing connection can take a port in that range for a moment, which
// moves the game's origin for that start just as another program would. 0
// when none is found.
std::uint16_t quiet_port();

}  // namespace vtl::e2e
