/*
 * Runs a real launcher on a display of its own and lets a test talk to the page inside it.
 * XSession and SwaySession start a display server as a child process and read window state back
 * from command-line tools. PageDriver is a small HTTP server on the loopback address: the script
 * it puts in the page polls for commands and posts back results and reports, and one mutex and one
 * condition variable join those connections to the test's thread. LauncherRun lays out a folder
 * tree, then starts the program with an environment built for it. A display must be up before a
 * run starts on it.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the first capture group of `pattern` as a number, so the pattern needs a group that holds
// only digits and a sign.
std::optional<int> match_int(const std::string& text, const std::string& pattern) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(pattern))) return std::nullopt;
  return std::stoi(found[1]);
}

// Inside single quotes a shell treats every character as plain, so only the quote itself needs
// care: it's becomes 'it'\''s', which closes the word, adds an escaped quote and opens it again.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
// turns a peer that has gone into an error return, where SIGPIPE would otherwise end the test
// program.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A recv of 0 bytes means the peer has closed its side. An open connection with nothing to read
// gives -1 at once, because of MSG_DONTWAIT, and MSG_PEEK leaves any waiting byte in place.
bool peer_closed(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Writes one whole response. The Access-Control headers let a page of any origin read it, and
// Connection: close matches serve, which handles one request and then closes the socket.
void respond(int fd, int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
  std::ostringstream head;
  head << "HTTP/1.1 " << status << " " << reason << "\r\n"
       << "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST\r\n"
       << "Access-Control-Allow-Headers: *\r\nCache-Control: no-store\r\n"
       << "Content-Type: " << type << "\r\nContent-Length: " << body.size()
       << "\r\nConnection: close\r\n\r\n";
  send_all(fd, head.str() + body);
}

}  // namespace

// The check runs before the clock is looked at, so it runs at least once even with a timeout of
// zero. The deadline is tested only between checks: a check that itself blocks can make the wait
// longer than `timeout`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The folder is made on the way, so callers can write into the returned path at once; one that
// exists already is kept with its files.
fs::path artifacts(const std::string& name) {
  fs::path dir = fs::path(VTL_E2E_ARTIFACTS) / name;
  fs::create_directories(dir);
  return dir;
}

// --- X session ----------------------------------------------------------------

namespace {

// The display number that a server started with -displayfd writes.
std::string read_display(int fd) {
  // Reads byte by byte up to the newline. A server that dies first closes its end of the pipe, and
  // the result is then empty or cut short, which ends the wait without a timeout.
  std::string number;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') number += c;
  ::close(fd);
  return number;
}

// The index is the monitor's place in Options::monitors, for the layout and for set_primary alike.
std::string dummy_output(std::size_t index) {
  return "DUMMY" + std::to_string(index);
}

// Xorg's dummy driver: outputs DUMMY0, DUMMY1, ..., only the first
// connected until it is given a mode; a frame buffer as large as them all.
std::string xorg_dummy_config(const std::vector<XSession::Box>& monitors) {
  // The frame buffer must reach the furthest right and bottom edges: 1280x1024 at 0,0 beside
  // 1024x768 at 1280,0 needs 2304 x 1024.
  int width = 0, height = 0;
  for (const auto& m : monitors) {
    width = std::max(width, m.x + m.width);
    height = std::max(height, m.y + m.height);
  }
  return "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 131072\nEndSection\n"
         "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n"
         "EndSection\n"
         "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n"
         "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual " +
         std::to_string(width) + " " + std::to_string(height) +
         "\n  EndSubSection\nEndSection\n"
         "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"AutoAddGPU\" \"false\"\n"
         "  Option \"DontVTSwitch\" \"true\"\nEndSection\n";
}

}  // namespace

XSession::XSession(const fs::path& logs) : XSession(logs, Options{}) {}

// Starts the server, then the monitors' layout, then the window manager, each step waiting for the
// one before, since the later ones are clients of the server.
XSession::XSession(const fs::path& logs, Options options) {
  // A plain pipe has no close-on-exec flag, so the server can inherit the write end that
  // -displayfd names.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Only two or more monitors need Xorg. With none or one listed, Xvfb gives a single screen of
  // kWidth x kHeight, whatever the box says.
  const bool xorg = options.monitors.size() > 1;
  if (xorg) {
    const fs::path config = logs / "xorg-dummy.conf";
    test::write_file(config, xorg_dummy_config(options.monitors));
    xvfb_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/lib/xorg/Xorg", "-displayfd", std::to_string(pipe_fds[1]), "-config",
                                 config.string(), "-logfile", (logs / "xorg.log").string(), "-nolisten",
                                 "tcp", "-noreset", "-novtswitch", "-sharevts"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, "/", logs / "xorg.out");
  } else {
    xvfb_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten",
                                 "tcp", "-noreset"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, "/", logs / "xvfb.log");
  }
  ::close(pipe_fds[1]);
  // Blocks until the server has written its number, which it does once it accepts clients. The
  // parent's copy of the write end is closed by now; were it open, a server that died would leave
  // this read waiting for ever.
  const std::string number = read_display(pipe_fds[0]);
  if (number.empty()) throw std::runtime_error(xorg ? "Xorg did not start" : "Xvfb did not start");
  display_ = ":" + number;

  if (xorg) {
    std::string layout = "xrandr";
    // Each output after the first is given its mode at once, while the positions are gathered into
    // one xrandr command, so that the whole layout is applied in a single step.
    for (std::size_t i = 0; i < options.monitors.size(); ++i) {
      const Box& m = options.monitors[i];
      const std::string mode = std::to_string(m.width) + "x" + std::to_string(m.height);
      if (i > 0) x("xrandr --addmode " + dummy_output(i) + " " + mode);
      layout += " --output " + dummy_output(i) + " --mode " + mode + " --pos " + std::to_string(m.x) + "x" +
                std::to_string(m.y);
    }
    x(layout + " --output " + dummy_output(0) + " --primary");
    // x() drops error output and exit codes, so a failed xrandr shows only in what the server
    // lists afterwards.
    const std::string monitors = x("xrandr --listmonitors");
    if (monitors.find("Monitors: " + std::to_string(options.monitors.size())) == std::string::npos)
      throw std::runtime_error("the monitors were not set up: " + monitors);
  }

  if (options.wm == Wm::none) return;
  std::vector<std::string> wm;
  // HOME is the logs folder, which keeps the settings of the user who runs the tests out of the
  // window manager's behaviour.
  std::vector<std::string> wm_env{"DISPLAY=" + display_, "PATH=/usr/bin:/bin", "HOME=" + logs.string()};
  if (options.wm == Wm::kwin) {
    wm = {"/usr/bin/kwin_x11"};
    wm_env.push_back("QT_QPA_PLATFORM=xcb");
  } else if (options.wm == Wm::i3) {
    const fs::path config = logs / "i3.conf";
    test::write_file(config, "# i3 config file (v4)\nfont pango:monospace 8\ndefault_border normal\n");
    wm = {"/usr/bin/i3", "-c", config.string()};
  } else {
    wm = {"/usr/bin/openbox"};
    if (xorg) {
      // A copy of the default configuration, where new windows open on the
      // monitor of the pointer, as the player's do, and with a panel's strip.
      std::string rc = test::read_file("/etc/xdg/openbox/rc.xml");
      // Changes the first match only, and throws when there is none: a default configuration with
      // other text stops the suite here instead of running it with the wrong placement.
      auto replace = [&](const std::string& from, const std::string& to) {
        const std::size_t at = rc.find(from);
        if (at == std::string::npos) throw std::runtime_error("openbox's rc.xml has no " + from);
        rc.replace(at, from.size(), to);
      };
      replace("<monitor>Primary</monitor>", "<monitor>Mouse</monitor>");
      // The strip moves the top of the work area down by kTopMargin, which the tests count on when
      // they check where a small window lands.
      replace("<top>0</top>", "<top>" + std::to_string(kTopMargin) + "</top>");
      const fs::path file = logs / "openbox-rc.xml";
      test::write_file(file, rc);
      wm.insert(wm.end(), {"--config-file", file.string()});
    }
  }
  wm_ = std::make_unique<test::Child>(wm, wm_env, "/",
                                      logs / (fs::path(wm.front()).filename().string() + ".log"));
  // A window manager that follows the desktop's hints sets this property on the root window when
  // it takes over. xprop prints "window id" only when the property is there, so its text shows
  // that windows will now be managed.
  if (!eventually(
          [&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
          10s)) {
    throw std::runtime_error("the window manager did not start");
  }
}

XSession::~XSession() {
  // The window manager is a client of the server, so it ends first, while its display is still
  // there.
  wm_.reset();
  xvfb_.reset();
}

// The command is a line for the shell, so callers quote what needs it. Errors are thrown away: a
// tool that fails looks the same as one with nothing to say, and callers must read empty output as
// "not there".
std::string XSession::x(const std::string& command) const {
  return test::capture("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
}

std::vector<std::string> XSession::windows(const std::string& name) const {
  // xdotool takes the name as a regular expression and prints one window id per line, hence the ^
  // and $ in titles that must match whole.
  std::istringstream lines(x("xdotool search --onlyvisible --name " + shell_quote(name)));
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) found.push_back(line);
  }
  return found;
}

std::optional<std::string> XSession::wait_window(const std::string& name,
                                                 std::chrono::milliseconds timeout) const {
  std::optional<std::string> window;
  // The result of the wait itself is not needed: `window` stays empty when the time runs out. With
  // several matches the first one listed is taken.
  eventually(
      [&] {
        auto found = windows(name);
        if (!found.empty()) window = found.front();
        return window.has_value();
      },
      timeout);
  return window;
}

std::optional<XSession::Box> XSession::client_box(const std::string& window) const {
  // The box is the window's own area in screen coordinates, without the frame. For a window that
  // has gone xwininfo prints no such lines, so the result is empty.
  const std::string info = x("xwininfo -id " + window);
  auto x0 = match_int(info, "Absolute upper-left X:\\s+(-?[0-9]+)");
  auto y0 = match_int(info, "Absolute upper-left Y:\\s+(-?[0-9]+)");
  auto w = match_int(info, "Width:\\s+([0-9]+)");
  auto h = match_int(info, "Height:\\s+([0-9]+)");
  if (!x0 || !y0 || !w || !h) return std::nullopt;
  return Box{*x0, *y0, *w, *h};
}

std::optional<XSession::Box> XSession::frame_box(const std::string& window) const {
  auto client = client_box(window);
  if (!client) return std::nullopt;
  // xdotool of this vintage counts frames twice; xwininfo plus the window
  // manager's own frame extents (left, right, top, bottom) is exact.
  std::smatch found;
  // Extents of 1, 1, 22, 5 around a client of 560x460 at 41,62 give a frame of 562x487 at 40,40. A
  // window without the property has no known frame, and its client box stands for both.
  const std::string extents = x("xprop -id " + window + " _NET_FRAME_EXTENTS");
  if (!std::regex_search(extents, found, std::regex("= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)")))
    return client;
  const int left = std::stoi(found[1]), right = std::stoi(found[2]);
  const int top = std::stoi(found[3]), bottom = std::stoi(found[4]);
  return Box{client->x - left, client->y - top, client->width + left + right, client->height + top + bottom};
}

// Asks for the state the window manager has recorded, not the size: a window can carry the state
// before it has been resized, so callers compare client_box as well.
bool XSession::fullscreen(const std::string& window) const {
  return x("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

void XSession::key(const std::string& keys) const {
  x("xdotool key " + keys);
}

void XSession::point_at(int x0, int y0) const {
  x("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0));
}

void XSession::set_primary(std::size_t index) const {
  x("xrandr --output " + dummy_output(index) + " --primary");
}

void XSession::close(const std::string& window) const {
  x(std::string(VTL_WM_CLOSE_PATH) + " " + window);
}

void XSession::screenshot(const fs::path& file) const {
  x("import -window root " + shell_quote(file.string()));
}

// --- sway -----------------------------------------------------------------------

namespace {
// The user and group id that sway runs under when the tests themselves run as root.
constexpr uid_t kNobody = 65534;

// The first file in `folder` whose name begins with `prefix` and does not end
// in ".lock"; empty when none.
std::string socket_in(const fs::path& folder, const std::string& prefix) {
  // With the error code a missing folder gives an empty loop, not an exception, so this can be
  // polled before the socket exists. The ".lock" test is needed because wayland-1.lock lies beside
  // wayland-1 and has the same prefix.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) return entry.path().string();
  }
  return "";
}
}  // namespace

SwaySession::SwaySession(const fs::path& logs) : runtime_(logs / "sway-runtime") {
  // Emptied first: a socket left by an earlier session would otherwise be found by socket_in and
  // taken for the new one.
  fs::remove_all(runtime_);
  fs::create_directories(runtime_);
  // A runtime folder must be open to its owner alone, as the XDG rules ask.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path config = runtime_ / "config";
  test::write_file(config, "output HEADLESS-1 resolution " + std::to_string(kWidth) + "x" +
                               std::to_string(kHeight) + "\nxwayland disable\n");
  std::vector<std::string> argv;
  // Ownership changes after the config is written, so that sway under its own id can read it and
  // make its sockets in the folder. setpriv then drops the ids and starts sway in its place.
  if (geteuid() == 0) {
    if (chown(runtime_.c_str(), kNobody, kNobody) != 0 || chown(config.c_str(), kNobody, kNobody) != 0)
      throw std::runtime_error("cannot hand sway its runtime folder");
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
            "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {"/usr/bin/sway", "--config", config.string()});
  // No GPU and no input devices here.
  sway_ = std::make_unique<test::Child>(
      argv,
      std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_.string(),
                               "HOME=" + runtime_.string(), "WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=1",
                               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
      "/", logs / "sway.log");
  // The socket's file alone does not show that sway is serving, so it must also answer a request
  // over its own IPC.
  if (!eventually(
          [&] {
            return !socket_in(runtime_, "wayland-").empty() &&
                   msg("-t get_version").find("sway") != std::string::npos;
          },
          20s))
    throw std::runtime_error("sway did not start");
}

SwaySession::~SwaySession() {
  sway_.reset();
}

// The name is a full path, since the launcher gets an XDG_RUNTIME_DIR of its own and could not
// find a bare wayland-1 there.
std::vector<std::string> SwaySession::display() const {
  // sway takes the first free name, wayland-1 or later.
  return {"WAYLAND_DISPLAY=" + socket_in(runtime_, "wayland-"), "GDK_BACKEND=wayland"};
}

std::string SwaySession::msg(const std::string& arguments) const {
  // Named by sway's process id.
  const std::string socket = socket_in(runtime_, "sway-ipc.");
  if (socket.empty()) return "";
  return test::capture("swaymsg -s " + shell_quote(socket) + " " + arguments + " 2>/dev/null");
}

// --- Page driver --------------------------------------------------------------

int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the system picks a free one, and getsockname then tells which. On
  // failure the result is -1 and `port` is not touched.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

PageDriver::PageDriver() {
  // The port is known and the socket listening before the thread starts, so script() can name the
  // port at once, and a page that connects early waits in the backlog.
  listener_ = listen_on_loopback(16, port_);
  if (listener_ < 0) throw std::runtime_error("page driver cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

PageDriver::~PageDriver() {
  {
    // Set under the mutex, so accept_loop either sees it or has already stored its thread in
    // connections_, where it will be joined.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Wakes the accept4 that the acceptor is blocked in. The socket is closed only after the join,
  // so its number cannot be reused while the thread still holds it.
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  // Taken out under the lock but joined without it: a thread in serve needs the mutex to finish,
  // and joining while holding it would deadlock.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::string PageDriver::page(const std::string& extra) const {
  // The script stands in the head, so the "start" report goes out before the body is parsed, and
  // "load" follows when the page is complete.
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>e2e page</title>\n<script>\n" +
         script(extra) + "</script></head><body><p>The end-to-end test page.</p></body></html>\n";
}

std::string PageDriver::script(const std::string& extra) const {
  // A command runs as the body of an async function, so it may use both await and return: "return
  // 1 + 1" comes back as "ok:2", and an exception as "err:" and its text. The line break after the
  // command keeps a trailing // comment from swallowing the closing brace. Polling starts only
  // after "load" has been reported, so no command runs in a half-loaded page.
  return R"js("use strict";
// Each load of the page is a new instance; the driver sends commands only to
// the newest, never to a page that is going or gone.
const PAGE = Math.random().toString(36).slice(2);
const DRIVER = "http://127.0.0.1:)js" +
         std::to_string(port_) + R"js(";
// Synchronous, so that it is on its way even while the page is closing.
function report(kind, text) {
  const request = new XMLHttpRequest();
  request.open("POST", DRIVER + "/report/" + kind + "?page=" + PAGE, false);
  try { request.send(text === undefined ? "" : String(text)); } catch (e) {}
}
async function drive() {
  for (;;) {
    let command;
    try {
      const response = await fetch(DRIVER + "/next?page=" + PAGE, {cache: "no-store"});
      if (response.status !== 200) continue;
      command = await response.text();
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      continue;
    }
    let out;
    try {
      out = "ok:" + String(await (0, eval)("(async () => {" + command + "\n})()"));
    } catch (e) {
      out = "err:" + e;
    }
    await fetch(DRIVER + "/result?page=" + PAGE, {method: "POST", body: out}).catch(() => {});
  }
}
report("start", typeof window.vantorel + " " + location.search);
window.addEventListener("load", () => { report("load", location.search); drive(); });
)js" + extra +
         "\n";
}

std::string PageDriver::eval(const std::string& body, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A result that came in after an earlier call gave up is dropped here. This works for one call
  // at a time; two threads in eval would take each other's answers.
  results_.clear();
  commands_.push_back(body);
  changed_.notify_all();
  if (!changed_.wait_for(lock, timeout, [&] { return !results_.empty(); })) {
    // Withdraws a command that no page has fetched, so that it does not run later in front of the
    // next one. One already fetched still runs. The empty string cannot be mistaken for an answer,
    // as those begin with "ok:" or "err:".
    commands_.clear();
    return "";
  }
  std::string result = results_.front();
  results_.pop_front();
  return result;
}

std::optional<std::string> PageDriver::take_report(const std::string& kind,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> text;
  // The condition is tested before any waiting, so a report that came earlier is found, and a
  // timeout of zero just looks. Only the oldest report of this kind is removed: after two loads,
  // two calls succeed and the third gives nothing.
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      if (it->kind == kind) {
        text = it->text;
        reports_.erase(it);
        return true;
      }
    }
    return false;
  });
  return text;
}

std::vector<std::string> PageDriver::other_requests() const {
  // Returns a copy, since connection threads may add to the list at any time.
  std::lock_guard lock(mutex_);
  return other_requests_;
}

void PageDriver::set_elsewhere_page(std::string html) {
  std::lock_guard lock(mutex_);
  elsewhere_page_ = std::move(html);
}

void PageDriver::accept_loop() {
  for (;;) {
    // Fails once the destructor has shut the socket down, which ends the loop. SOCK_CLOEXEC keeps
    // a program started meanwhile from inheriting the connection and holding it open.
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::lock_guard lock(mutex_);
    // A connection can be accepted just as the destructor begins; without this second look its
    // thread could be added after the others were collected.
    if (stopping_) {
      close(connection);
      return;
    }
    // Each connection has its own thread because /next may hold one for two seconds while reports
    // and results must still get through.
    connections_.emplace_back([this, connection] { serve(connection); });
  }
}

void PageDriver::serve(int connection) {
  std::string request;
  char buffer[4096];
  std::size_t head_end;
  // The head may arrive in pieces, so reading goes on until the blank line that ends it. A peer
  // that leaves before then gets no answer.
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) {
      close(connection);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = request.substr(0, head_end);
  // The last read may have taken in part of the body too; the loop below fetches only what
  // Content-Length says is still to come.
  std::string body = request.substr(head_end + 4);
  std::smatch found;
  std::size_t length = 0;
  if (std::regex_search(head, found, std::regex("[Cc]ontent-[Ll]ength:\\s*([0-9]+)")))
    length = std::stoul(found[1]);
  while (body.size() < length) {
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream first_line(head.substr(0, head.find("\r\n")));
  std::string method, path;
  first_line >> method >> path;

  // "/report/load?page=k3x9" is split into the path "/report/load" and the page "k3x9". The id is
  // recognised only at the very start of the query.
  std::string page;
  if (const std::size_t query = path.find('?'); query != std::string::npos) {
    const std::string rest = path.substr(query + 1);
    if (rest.rfind("page=", 0) == 0) page = rest.substr(5);
    path.resize(query);
  }

  // A browser may ask leave with OPTIONS before a request to another origin; the headers that
  // respond sends are the answer.
  if (method == "OPTIONS") {
    respond(connection, 204, "text/plain", "");
  } else if (path == "/next") {
    // A page that stops waiting (it navigates, or it is going away) drops
    // the connection; a command must not be handed to a dropped connection.
    std::string command;
    // Holds the request for up to two seconds, so a command reaches the page soon after eval
    // queues it. With none by then, 204 makes the script ask again.
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::unique_lock lock(mutex_);
    while (!stopping_ && std::chrono::steady_clock::now() < until && !peer_closed(connection)) {
      // Only the page that last reported "start" gets a command; an older one still polling is
      // left to run out its time.
      if (page == page_ && !commands_.empty()) {
        command = commands_.front();
        commands_.pop_front();
        break;
      }
      // The wait frees the mutex for eval and the other connections. It is kept short because
      // nothing signals changed_ when a peer drops its connection; peer_closed has to be asked
      // again.
      changed_.wait_for(lock, 50ms);
    }
    // Sending can block on a slow peer, so it is done without the mutex.
    lock.unlock();
    respond(connection, command.empty() ? 204 : 200, "text/plain", command);
  } else if (path == "/result") {
    {
      std::lock_guard lock(mutex_);
      // An answer from a page that has since been replaced is dropped, and the eval that waits for
      // it runs until its timeout.
      if (page == page_) results_.push_back(body);
    }
    changed_.notify_all();
    respond(connection, 204, "text/plain", "");
  } else if (path.rfind("/report/", 0) == 0) {
    {
      std::lock_guard lock(mutex_);
      // The prefix "/report/" is 8 characters long, so "/report/load" leaves "load".
      const std::string kind = path.substr(8);
      if (kind == "start") page_ = page;  // the newest page takes the commands from now on
      reports_.push_back(Report{kind, body});
    }
    changed_.notify_all();
    respond(connection, 204, "text/plain", "");
  } else {
    std::string elsewhere;
    {
      std::lock_guard lock(mutex_);
      // Whatever the page's script does not use counts as a visit elsewhere: its path is noted
      // without the query, and the page set by set_elsewhere_page is served with status 200.
      other_requests_.push_back(path);
      elsewhere = elsewhere_page_;
    }
    changed_.notify_all();
    respond(connection, 200, "text/html", elsewhere);
  }
  close(connection);
}

// --- Launcher runs --------------------------------------------------------------

fs::path data_home(const fs::path& root) {
  // Shared by the launcher's environment and install_noting_browser, which must agree on the
  // folder for the browser to be found.
  return root / "data";
}

fs::path config_home(const fs::path& root) {
  return root / "config";
}

void install_noting_browser(const fs::path& root, const fs::path& noted) {
  const fs::path browser = root / "browser.sh";
  // Each address opened is added as a line to `noted`, so a test can read which ones and how many.
  // The path sits in single quotes in the script and must contain none itself.
  test::write_file(browser, "#!/bin/sh\necho \"$1\" >> '" + noted.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  test::write_file(data_home(root) / "applications" / "test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  test::write_file(config_home(root) / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                   "x-scheme-handler/https=test-browser.desktop\n");
}

LauncherRun::LauncherRun(const XSession& x, const fs::path& root, const std::string& page,
                         const std::vector<std::string>& wrapper, const std::vector<std::string>& more_env)
    : LauncherRun(std::vector<std::string>{"DISPLAY=" + x.display()}, root, page, wrapper, more_env) {}

LauncherRun::LauncherRun(const std::vector<std::string>& display, const fs::path& root,
                         const std::string& page, const std::vector<std::string>& wrapper,
                         const std::vector<std::string>& more_env)
    : root_(root) {
  const fs::path app = root / "app";
  fs::create_directories(app);
  const fs::path program = app / "vantorel";
  // Copied once per root: a second run under the same root uses the same program and finds the
  // saves and settings of the first.
  if (!fs::exists(program)) fs::copy_file(VTL_LAUNCHER_PATH, program);
  if (page.empty()) {
    // A game.html left by an earlier run in this root would otherwise still be there for a run
    // that is meant to have none.
    fs::remove(app / "game.html");
  } else {
    test::write_file(app / "game.html", page);
  }
  for (const char* sub : {"saves", "appdata", "home", "runtime", "config", "data", "cache"}) {
    fs::create_directories(root / sub);
  }
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // Built from nothing, not from the test's own environment, so that the user's home, saves and
  // session bus do not leak into the run.
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      "VTL_SAVE_DIR=" + (root / "saves").string(),
      "APPDATA=" + (root / "appdata").string(),
      "HOME=" + (root / "home").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "XDG_CONFIG_HOME=" + config_home(root).string(),
      "XDG_DATA_HOME=" + data_home(root).string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "NO_AT_BRIDGE=1",
  };
  // Added before more_env is applied, so an entry there can replace the display as well.
  env.insert(env.begin(), display.begin(), display.end());
  // Sanitizer settings are the exception to the fresh environment: without them an instrumented
  // launcher would run with other options than the tests.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : more_env) {
    // One of the same name replaces the default.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    // The name is compared with its "=", so HOME=/x replaces HOME but leaves a longer name that
    // begins with the same letters alone.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  // The wrapper's words come first and the program is its last argument; with no wrapper the
  // program is started directly.
  std::vector<std::string> argv = wrapper;
  argv.push_back(program.string());
  process_ = std::make_unique<test::Child>(argv, env, root, root / "launcher.log");
}

LauncherRun::~LauncherRun() {
  process_.reset();  // kills it when still running
}

std::uint16_t quiet_port() {
  // Used when the file cannot be read. Otherwise stoi takes the first of the two numbers in it,
  // the low end of the range.
  int lowest_ephemeral = 32768;
  try {
    lowest_ephemeral = std::stoi(test::read_file("/proc/sys/net/ipv4/ip_local_port_range"));
  } catch (...) {
  }
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Ports below the ephemeral range are not handed out to sockets that ask for any port, so the
    // one found is likely to stay free until it is used. With a low end of 32768 the choice runs
    // from 10000 to 32767; max keeps the divisor from being zero or negative when the range starts
    // at 10000 or lower.
    const auto port = static_cast<std::uint16_t>(10000 + random() % std::max(1, lowest_ephemeral - 10000));
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Binding shows that no one has the port now. The probe is closed again, so the port is not
    // reserved, and 0 is returned if 200 tries find none.
    const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (free) return port;
  }
  return 0;
}

}  // namespace vtl::e2e
