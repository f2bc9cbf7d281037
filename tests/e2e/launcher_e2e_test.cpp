// The real launcher in the real web engine, in a real window under Xvfb with
// openbox, checked from outside: window geometry and state through the X
// server, the page through a driver that the test page talks to, and the
// process's status and timing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";

#ifdef NDEBUG
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

class Launcher : public OnXSession<> {
 protected:
  void SetUp() override { fs::remove_all(shots()); }

  LauncherRun& start(const std::string& page, const std::vector<std::string>& wrapper = {}) {
    run_.reset();
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), page, wrapper);
    return *run_;
  }

  // Starts the launcher on the driver's page and waits for the page to load
  // and its window to show. Returns the window.
  std::string start_game(const std::string& extra = "", const std::vector<std::string>& wrapper = {}) {
    start(driver_.page(extra), wrapper);
    loaded_ = driver_.take_report("load", 30s).value_or("(no load)");
    EXPECT_NE(loaded_, "(no load)") << "the page did not load";
    const auto window = display_->wait_window(kTitle, 10s);
    EXPECT_TRUE(window.has_value()) << "no window";
    return window.value_or("");
  }

  // Where the launcher's save folder probe settles, given VTL_SAVE_DIR.
  fs::path save_file() const { return dir_.path() / "saves" / "Vantorel" / "GameData.json"; }
  fs::path profile() const { return dir_.path() / "saves" / "Vantorel" / "webview_profile"; }
  // The folder beside the launcher: the content folder.
  fs::path app() const { return dir_.path() / "app"; }

  // Ends the running game through the bridge, as a player's quit button does.
  void quit() {
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    const test::Ending ending = run_->process().wait(10s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
  }

  bool is_fullscreen(const std::string& window) const {
    return display_->fullscreen(window) &&
           display_->client_box(window) == XSession::Box{0, 0, XSession::kWidth, XSession::kHeight};
  }

  bool is_small(const std::string& window) const {
    const auto client = display_->client_box(window);
    const auto frame = display_->frame_box(window);
    return !display_->fullscreen(window) && client && client->width == 560 && client->height == 460 &&
           frame && frame->x == 40 && frame->y == 40;
  }

  std::string loaded_;  // the query of the page address, as the page saw it at its load
};

// The processes below `ancestor` whose name begins with `name`, from /proc.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(id);
    parents[pid] = parent;
    names[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : names) {
    if (comm.rfind(name, 0) != 0) continue;
    for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::optional<std::uint16_t> read_port(const fs::path& file) {
  try {
    return static_cast<std::uint16_t>(std::stoi(test::read_file(file)));
  } catch (...) {
    return std::nullopt;
  }
}

// Connections to 127.0.0.1:`port` that each send part of a request head and
// then wait, as a hostile or broken local program might: all started at once
// on a thread of their own, held until the object goes.
class Flood {
 public:
  Flood(std::uint16_t port, int count) : thread_([this, port, count] { run(port, count); }) {}
  ~Flood() {
    thread_.join();
    for (const int fd : fds_) close(fd);
  }
  int connected() const { return connected_; }
  bool done() const { return done_; }

 private:
  void run(std::uint16_t port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> pending;
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
        pending.push_back({fd, POLLOUT, 0});
      }
    }
    const std::string_view part = "GET /game.html HTTP/1.1\r\nHost: 127.0.0.1";
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!pending.empty() && std::chrono::steady_clock::now() < until) {
      if (poll(pending.data(), pending.size(), 100) <= 0) continue;
      std::erase_if(pending, [&](const pollfd& p) {
        if (p.revents == 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0 && send(p.fd, part.data(), part.size(), MSG_NOSIGNAL) > 0) ++connected_;
        return true;
      });
    }
    done_ = true;
  }

  std::atomic<int> connected_{0};
  std::atomic<bool> done_{false};
  std::vector<int> fds_;  // the thread's until it ends
  std::thread thread_;
};

TEST_F(Launcher, StartsFullScreenWithTheBridgeBeforeAnyPageScript) {
  start(driver_.page());
  EXPECT_EQ(driver_.take_report("start", 30s), "object ?max=0");
  const auto window = display_->wait_window(kTitle, 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(eventually([&] { return is_fullscreen(*window); }, 5s));
  display_->screenshot(shots() / "fullscreen.png");
  EXPECT_EQ(driver_.eval("return Object.keys(window.vantorel.api).sort().join(' ')"),
            "ok:exit load save save_game_data set_small");
}

TEST_F(Launcher, SetSmallGivesTheSmallWindowAndThenFullScreenAgain) {
  const std::string window = start_game();
  ASSERT_TRUE(eventually([&] { return is_fullscreen(window); }, 5s));

  EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(true)"), "ok:true");
  EXPECT_TRUE(eventually([&] { return is_small(window); }, 5s));
  display_->screenshot(shots() / "small.png");

  EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(false)"), "ok:false");
  EXPECT_TRUE(eventually([&] { return is_fullscreen(window); }, 5s));

  // Once more, quickly: the second switch must not undo the first.
  EXPECT_EQ(driver_.eval("await vantorel.api.set_small(1); return await vantorel.api.set_small('yes')"),
            "ok:true");
  EXPECT_TRUE(eventually([&] { return is_small(window); }, 5s));
}

TEST_F(Launcher, SetSmallIsAnsweredAtOnceWhileABigSaveRuns) {
  const std::string window = start_game();
  ASSERT_TRUE(eventually([&] { return is_fullscreen(window); }, 5s));

  // A 50 MB record, held at the save lock as another copy of the game would
  // hold it, keeps the save side busy however fast the disk.
  constexpr std::size_t kBlob = 50u << 20;
  fs::create_directories(save_file().parent_path());
  const int lock =
      open((save_file().parent_path() / "GameData.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  EXPECT_EQ(
      driver_.eval("window.__saved = 'pending';"
                   "vantorel.api.save_game_data({max: 4, gameData: {blob: 'x'.repeat(" +
                   std::to_string(kBlob) +
                   ")}}).then(r => { window.__saved = String(r); }, e => { window.__saved = 'error ' + e; });"
                   "return 'started'"),
      "ok:started");
  // Once the save is under way, time set_small from the page.
  const std::string timed = driver_.eval(
      "await new Promise(r => setTimeout(r, 300));"
      "const t0 = performance.now();"
      "const small = await vantorel.api.set_small(true);"
      "return small + ' ' + Math.round(performance.now() - t0) + ' ' + window.__saved");
  std::cout << "set_small during the save: " << timed << "\n";
  std::istringstream fields(timed);
  std::string small, save_state;
  double took_ms = 1e9;
  fields >> small >> took_ms >> save_state;
  EXPECT_EQ(small, "ok:true");
  // The save still pending when set_small has answered: it did not wait.
  EXPECT_EQ(save_state, "pending") << "the save was over before set_small: nothing shown";
  EXPECT_TRUE(eventually([&] { return is_small(window); }, 5s));

  flock(lock, LOCK_UN);
  close(lock);
  EXPECT_EQ(driver_.eval("while (window.__saved === 'pending') await new Promise(r => setTimeout(r, 50));"
                         "return window.__saved",
                         120s),
            "ok:true");
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(4));
  const json::Value* blob = json::member(*json::member(*saved, "gameData"), "blob");
  ASSERT_TRUE(blob && blob->is_string());
  EXPECT_EQ(blob->as_string().size(), kBlob);
}

// exit answers the page before the close begins, and the close, not the
// watchdog, ends the process: its flush runs and its save is written, and the
// start-up sequence comes to its own end, where the running copy takes its
// channel down (instance.sock goes). The watchdog ends the process with the
// same status, but at once, the channel left behind.
TEST_F(Launcher, ExitEndsTheProcessWithStatusZeroWellBeforeTheWatchdog) {
  start_game();
  const fs::path channel = profile() / "instance.sock";
  ASSERT_TRUE(fs::exists(channel)) << "the running copy has no channel";
  EXPECT_EQ(driver_.eval("window.__flushNow = () => { vantorel.api.save_game_data({max: 3}); };"
                         "return await vantorel.api.exit()"),
            "ok:true");
  const test::Ending ending = run_->process().wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_FALSE(fs::exists(channel)) << "the watchdog ended the process, not the close";
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved) << "the flush's save was not written";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(3));
  EXPECT_TRUE(display_->windows(kTitle).empty());
}

TEST_F(Launcher, WithoutTheContentFileEndsAtOnceAndOpensNoWindow) {
  LauncherRun& run = start("");
  bool window_seen = false;
  while (run.process().running()) {
    window_seen = window_seen || !display_->windows(kTitle).empty();
    std::this_thread::sleep_for(20ms);
  }
  const test::Ending ending = run.process().wait(0s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_FALSE(window_seen);
  EXPECT_FALSE(fs::exists(run.save_folder() / "webview_profile"));
}

TEST_F(Launcher, BridgeCarriesJsonValuesFaithfully) {
  test::write_file(
      save_file(),
      "{\"max\": 3, \"__proto__\": {\"polluted\": true}, \"nan\": NaN, \"inf\": Infinity, "
      "\"ninf\": -Infinity, \"big\": 123456789012345678901234567890, \"exact\": 9007199254740993, "
      "\"neg0\": -0.0, \"lone\": \"\\ud800\", \"text\": \"\\\"\\\\\\u2028</script>\"}");
  start_game();

  // From the launcher to the page.
  EXPECT_EQ(driver_.eval(R"(
    const r = await vantorel.api.load();
    return JSON.stringify([
      Object.getPrototypeOf(r) === Object.prototype,
      Object.prototype.hasOwnProperty.call(r, "__proto__") && r["__proto__"].polluted === true,
      ({}).polluted === undefined,
      Number.isNaN(r.nan), r.inf === Infinity, r.ninf === -Infinity,
      r.big === 123456789012345678901234567890, r.exact === 9007199254740992, Object.is(r.neg0, -0),
      r.lone === "\ud800", r.text === "\"\\\u2028</script>", r.max === 3]);
  )"),
            "ok:[true,true,true,true,true,true,true,true,true,true,true,true]");

  // From the page to the launcher: the values reach the save file as they are.
  EXPECT_EQ(driver_.eval(R"(
    const data = JSON.parse('{"__proto__": 7}');
    data.nan = NaN; data.inf = Infinity; data.ninf = -Infinity; data.lone = "\udc00"; data.u = undefined;
    data.nested = [NaN, {"deep": -Infinity}];
    return await vantorel.api.save_game_data(data);
  )"),
            "ok:true");
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved && saved->root().is_object());
  const auto* proto = json::member(*saved, "__proto__");
  ASSERT_TRUE(proto);
  EXPECT_EQ(*proto, json::Value(7));
  EXPECT_TRUE(std::isnan(json::member(*saved, "nan")->as_real()));
  EXPECT_EQ(*json::member(*saved, "inf"), json::Value(HUGE_VAL));
  EXPECT_EQ(*json::member(*saved, "ninf"), json::Value(-HUGE_VAL));
  EXPECT_EQ(json::member(*saved, "lone")->as_string(), "\xed\xb0\x80");  // U+DC00, held as its three bytes
  EXPECT_EQ(json::member(*saved, "u"), nullptr);
  EXPECT_EQ(*json::member(json::member(*saved, "nested")->as_array()[1], "deep"), json::Value(-HUGE_VAL));

  // Arguments: NaN is a number other than zero, so it counts as true; a
  // missing argument counts as null.
  EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(NaN)"), "ok:true");
  EXPECT_EQ(driver_.eval("return await vantorel.api.set_small()"), "ok:false");
  // What cannot travel is refused page-side.
  EXPECT_EQ(driver_.eval("const a = []; a.push(a); return await vantorel.api.save(a)").rfind("err:", 0), 0u);
}

TEST_F(Launcher, AWindowManagerCloseRunsTheFlushHookAndEndsTheProgram) {
  struct Case {
    const char* name;
    const char* hook;
    bool reports;
  };
  const Case cases[] = {
      {"a flush hook", "window.__flushNow = () => report('flush', 'called');", true},
      {"a flush hook that throws",
       "window.__flushNow = () => { report('flush', 'called'); throw new Error('x'); };", true},
      {"a slow flush hook",
       "window.__flushNow = () => { const t = Date.now(); while (Date.now() - t < 300); "
       "report('flush', 'called'); };",
       true},
      {"no flush hook", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string window = start_game(c.hook);
    ASSERT_FALSE(window.empty());
    display_->close(window);
    const test::Ending ending = run_->process().wait(10s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(driver_.take_report("flush", 0s).has_value(), c.reports);
  }
}

// The same close from the keyboard, through the window manager's Alt+F4.
TEST_F(Launcher, AltF4RunsTheFlushHookAndEndsTheProgram) {
  const std::string window = start_game("window.__flushNow = () => report('flush', 'called');");
  display_->x("xdotool windowactivate --sync " + window);
  // The first key event of a fresh X session now and then fails to reach the
  // window manager's key bindings; the launcher ignores a second close request
  // while the first is under way, so pressing again changes nothing else.
  for (int press = 0; press < 3 && run_->process().running(); ++press) {
    display_->key("alt+F4");
    eventually([&] { return !run_->process().running(); }, 3s);
  }
  const test::Ending ending = run_->process().wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(driver_.take_report("flush", 0s), "called");
  EXPECT_EQ(driver_.take_report("flush", 0s), std::nullopt);  // once only
}

TEST_F(Launcher, ThePageHasTheKeyboardFromTheStart) {
  start_game("window.addEventListener('keydown', (e) => report('key', e.key));");
  display_->key("q");
  EXPECT_EQ(driver_.take_report("key", 5s), "q");
}

TEST_F(Launcher, ReloadAndBackKeysLeaveTheRunningGameAlone) {
  start_game();
  // A second page of the game's own, so that there is somewhere to go back to.
  EXPECT_EQ(driver_.eval("setTimeout(() => { location.href = '/game.html?second=1'; }, 50); return 'going'"),
            "ok:going");
  ASSERT_EQ(driver_.take_report("load", 10s), "?second=1");
  EXPECT_EQ(driver_.eval("window.marker = 'still here'; return history.length"), "ok:2");
  while (driver_.take_report("start", 0s)) {
  }

  for (const char* keys :
       {"F5", "ctrl+r", "ctrl+shift+r", "BackSpace", "alt+Left", "XF86Reload", "XF86Back"}) {
    display_->key(keys);
  }
  display_->x("xdotool mousemove 600 600 click 8");  // the mouse's back button
  EXPECT_EQ(driver_.take_report("start", 2s), std::nullopt);
  EXPECT_EQ(driver_.eval("return window.marker + ' ' + location.search"), "ok:still here ?second=1");
}

TEST_F(Launcher, RightClickOpensNoEngineMenuInReleaseBuilds) {
  if (!kReleaseBuild) GTEST_SKIP() << "debug builds keep the engine's menu, for its inspector";
  start_game("document.addEventListener('contextmenu', () => report('menu', 'page'));");
  const std::size_t shown = display_->windows(".*").size();
  display_->x("xdotool mousemove 600 600 click 3");
  EXPECT_EQ(driver_.take_report("menu", 5s), "page");  // the page still has its right click
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(display_->windows(".*").size(), shown);  // but no menu with Reload and Back
}

TEST_F(Launcher, SoundPlaysWithoutAClick) {
  start_game();
  // A short tone, made in the page, played before the player has touched anything.
  EXPECT_EQ(driver_.eval(R"js(
    const rate = 8000, n = 8000, bytes = new Uint8Array(44 + n), view = new DataView(bytes.buffer);
    const text = (at, s) => { for (let i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i); };
    text(0, 'RIFF'); view.setUint32(4, 36 + n, true); text(8, 'WAVEfmt '); view.setUint32(16, 16, true);
    view.setUint16(20, 1, true); view.setUint16(22, 1, true); view.setUint32(24, rate, true);
    view.setUint32(28, rate, true); view.setUint16(32, 1, true); view.setUint16(34, 8, true);
    text(36, 'data'); view.setUint32(40, n, true);
    for (let i = 0; i < n; i++) bytes[44 + i] = 128 + Math.round(60 * Math.sin(i / 4));
    const audio = new Audio(URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'})));
    try { await audio.play(); return 'playing'; } catch (e) { return e.name; }
  )js",
                         20s),
            "ok:playing");
}

// --- Saves through the bridge ---------------------------------------------------

TEST_F(Launcher, SavesAndLoadsAcrossTwoRunsWithTheProgressInTheAddress) {
  start_game();
  EXPECT_EQ(loaded_, "?max=0");
  EXPECT_EQ(driver_.eval("return await vantorel.api.load()"), "ok:null");
  EXPECT_EQ(
      driver_.eval("return await vantorel.api.save({max: 7, gameData: {vtl_prog_v2: '7', note: 'hi'}})"),
      "ok:true");
  EXPECT_EQ(driver_.eval("const r = await vantorel.api.load(); return r.max + ' ' + r.gameData.note"),
            "ok:7 hi");
  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  EXPECT_EQ(run_->process().wait(10s).status, 0);

  start_game();
  EXPECT_EQ(loaded_, "?max=7");
  EXPECT_EQ(driver_.eval("const r = await vantorel.api.load(); return r.max + ' ' + r.gameData.note"),
            "ok:7 hi");
}

TEST_F(Launcher, BigRecordsTravelWholeBothWays) {
  start_game();
  // About 6 MB of text, in parts both ways, with characters of one to four
  // bytes and escapes; one record with a non-finite number to cut around, one
  // with neither such a number nor null (its text is JSON.stringify's own,
  // toJSON included).
  struct Case {
    const char* name;
    const char* more;      // more of gameData
    const char* readback;  // of the loaded record r, joined after the blob's checks
    const char* expected;
  };
  const Case cases[] = {
      {"a non-finite number", "n: NaN", "Number.isNaN(r.gameData.n)", "true"},
      {"no null, no non-finite number", "when: new Date(0)", "r.gameData.when", "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(driver_.eval(std::string("const unit = 'a\\u00e9\\u20ac\\ud83d\\ude00\"\\\\\\n/';"
                                       "window.__blob = unit.repeat(6e5);"
                                       "return await vantorel.api.save_game_data({max: 2, gameData: {blob: "
                                       "window.__blob, ") +
                               c.more + ", list: [1, 2.5]}})",
                           60s),
              "ok:true");
    EXPECT_EQ(
        driver_.eval(std::string("const r = await vantorel.api.load();"
                                 "return [r.gameData.blob === window.__blob, r.gameData.blob.length, ") +
                         c.readback + ", r.gameData.list.join(' '), r.max].join(' ')",
                     60s),
        std::string("ok:true 5400000 ") + c.expected + " 1 2.5 2");
  }
}

TEST_F(Launcher, ASaveFromTheFlushHookSurvivesAWindowManagerClose) {
  // Large enough that the write is still going when the window has gone.
  const std::string window = start_game(
      "window.__flushNow = () => { vantorel.api.save_game_data("
      "{max: 5, gameData: {flushed: 'yes', filler: 'x'.repeat(2e6)}}); };");
  ASSERT_FALSE(window.empty());
  display_->close(window);
  const test::Ending ending = run_->process().wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(5));
  EXPECT_EQ(json::member(*json::member(*saved, "gameData"), "flushed")->as_string(), "yes");
}

TEST_F(Launcher, ASaveRightBeforeExitReachesTheFile) {
  start_game();
  EXPECT_EQ(
      driver_.eval("vantorel.api.save({max: 9, filler: 'x'.repeat(2e6)}); return await vantorel.api.exit()"),
      "ok:true");
  const test::Ending ending = run_->process().wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(9));
  EXPECT_EQ(json::member(*saved, "filler")->as_string().size(), 2000000u);
}

// Every way the game can end while a big save is on its way: the save that
// the flush hook starts lands, after the big one (it keeps the big one's
// blob, which only a save of the big one can have put there), every backup
// stays whole, and the process ends by itself.
TEST_F(Launcher, TheFlushSaveLandsLastHoweverTheGameEnds) {
  enum class Ending { alt_f4, signal, destroyed };
  struct Case {
    const char* name;
    Ending ending;
    int signal;
    std::size_t blob;  // the big save's size, started half a second before the end; 0 for none
  };
  const Case cases[] = {
      {"Alt+F4 during a 50 MB save", Ending::alt_f4, 0, 50u << 20},
      {"SIGTERM during a 50 MB save", Ending::signal, SIGTERM, 50u << 20},
      {"SIGHUP", Ending::signal, SIGHUP, 0},
      {"SIGINT", Ending::signal, SIGINT, 0},
      {"the window destroyed by another client during a 5 MB save", Ending::destroyed, 0, 5u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(save_file().parent_path());
    const std::string window = start_game(
        "window.__flushNow = () => { vantorel.api.save_game_data("
        "{max: 11, gameData: {vtl_prog_v2: '11', flushed: 'yes'}}); };");
    ASSERT_FALSE(window.empty());
    if (c.blob > 0) {
      EXPECT_EQ(driver_.eval(
                    "vantorel.api.save_game_data({max: 10, gameData: {vtl_prog_v2: '10', blob: 'x'.repeat(" +
                    std::to_string(c.blob) + ")}}); return 'started'"),
                "ok:started");
      std::this_thread::sleep_for(500ms);
    }
    const auto asked = std::chrono::steady_clock::now();
    switch (c.ending) {
      case Ending::alt_f4:
        display_->x("xdotool windowactivate --sync " + window);
        // As in the Alt+F4 test above: a first key of a fresh session can miss.
        for (int press = 0; press < 3 && !display_->windows(kTitle).empty(); ++press) {
          display_->key("alt+F4");
          eventually([&] { return display_->windows(kTitle).empty(); }, 3s);
        }
        break;
      case Ending::signal:
        ASSERT_EQ(kill(run_->process().pid(), c.signal), 0);
        break;
      case Ending::destroyed:
        display_->x("xdotool windowclose " + window);
        break;
    }
    EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).empty(); }, 3s)) << "the window stayed";
    const test::Ending ending = run_->process().wait(40s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    std::cout << c.name << ": ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       asked)
                     .count()
              << " ms after the close was asked for\n";

    const auto saved = json::parse(test::read_file(save_file()));
    ASSERT_TRUE(saved) << "no readable save file";
    EXPECT_EQ(*json::member(*saved, "max"), json::Value(11));
    const json::Value& game = *json::member(*saved, "gameData");
    EXPECT_EQ(json::member(game, "flushed")->as_string(), "yes");
    if (c.blob > 0) {
      const json::Value* blob = json::member(game, "blob");
      ASSERT_TRUE(blob && blob->is_string()) << "the big save never landed";
      EXPECT_EQ(blob->as_string().size(), c.blob);
    }
    for (int n = 1; n <= 3; ++n) {
      const fs::path backup = save_file().parent_path() / ("GameData.bak" + std::to_string(n) + ".json");
      if (fs::exists(backup)) {
        EXPECT_TRUE(json::parse(test::read_file(backup))) << backup << " is not whole";
      }
    }
  }
}

// Termination signals while a close runs (logind sends SIGTERM and then at
// once SIGHUP) leave it to its end; only the player's second Ctrl+C (a second
// SIGINT) ends the program at once.
TEST_F(Launcher, OnlyASecondInterruptEndsAClosingGameAtOnce) {
  struct Case {
    const char* name;
    int first, second;
    bool at_once;
  };
  const Case cases[] = {
      {"SIGTERM, then SIGTERM and SIGHUP", SIGTERM, SIGHUP, false},
      {"SIGINT, then SIGINT", SIGINT, SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_game("window.__flushNow = () => { vantorel.api.save({max: 4, late: 'flush'}); };");
    // A big save on its way, held at the save lock as another copy of the
    // game would hold it, keeps the close busy while the signals come,
    // however fast the disk.
    fs::create_directories(save_file().parent_path());
    const int lock =
        open((save_file().parent_path() / "GameData.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    EXPECT_EQ(driver_.eval("vantorel.api.save({max: 3, blob: 'x'.repeat(20 << 20)}); return 'started'"),
              "ok:started");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(run_->process().pid(), c.first), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(run_->process().running());
    if (!c.at_once) {
      ASSERT_EQ(kill(run_->process().pid(), SIGTERM), 0);
    }
    ASSERT_EQ(kill(run_->process().pid(), c.second), 0);
    std::this_thread::sleep_for(300ms);
    flock(lock, LOCK_UN);
    close(lock);
    const test::Ending ending = run_->process().wait(40s);
    EXPECT_FALSE(ending.timed_out);
    if (c.at_once) {
      EXPECT_FALSE(ending.exited) << "ended by the signal itself";
    } else {
      EXPECT_TRUE(ending.exited);
      EXPECT_EQ(ending.status, 0);
      const auto saved = json::parse(test::read_file(save_file()));
      EXPECT_TRUE(saved && json::member(*saved, "late")) << "the close was cut short";
    }
  }
}

// A reload while the page's saves wait for the save lock (held by another
// program): the next page's calls get their own answers, never the old
// page's, and every save that was acknowledged is in the file.
TEST_F(Launcher, AReloadWhileSavesAreQueuedKeepsAnswersWithTheirPage) {
  start_game(R"js(
    window.addEventListener('load', async () => {
      if (!sessionStorage.getItem('reloaded')) return;
      const got = await Promise.all([1, 2, 3, 4, 5].map(() => vantorel.api.load()));
      report('loads', got.map((r) => r === null ? 'null' : r === true ? 'true' : typeof r).join(' '));
    });)js");
  // The save lock, held as another copy of the game would.
  fs::create_directories(save_file().parent_path());
  const int lock =
      open((save_file().parent_path() / "GameData.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  EXPECT_EQ(driver_.eval("sessionStorage.setItem('reloaded', '1');"
                         "for (let i = 1; i <= 300; i++) vantorel.api.save_game_data({max: i, gameData: "
                         "{vtl_prog_v2: String(i)}}).then((ok) => { if (ok === true) report('ack', i); });"
                         "setTimeout(() => location.reload(), 200); return 'queued'"),
            "ok:queued");
  EXPECT_TRUE(driver_.take_report("load", 20s)) << "the page did not load again";
  flock(lock, LOCK_UN);
  close(lock);
  const auto loads = driver_.take_report("loads", 60s);
  ASSERT_TRUE(loads) << "the new page's loads were not answered";
  EXPECT_EQ(loads->find("true"), std::string::npos) << *loads;
  std::int64_t acknowledged = 0;
  while (const auto ack = driver_.take_report("ack", 0s))
    acknowledged = std::max<std::int64_t>(acknowledged, std::stoll(*ack));
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_GE(json::member(*saved, "max")->as_int(), acknowledged);
  quit();
}

// A damaged save file does not make the game start over: the newest backup that
// holds a record is put back, and the damaged bytes are kept aside.
TEST_F(Launcher, ADamagedSaveFileStartsFromTheNewestGoodBackup) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated", R"({"max": 12, "gameData": {"vtl_pro)"},
      {"garbage", std::string("\x8b\x00\xff garbage \x01", 14)},
      {"an array", "[12, 13]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = save_file().parent_path();
    fs::remove_all(folder);
    fs::create_directories(folder);
    test::write_file(save_file(), c.bytes);
    test::write_file(folder / "GameData.bak1.json", R"({"max": 4, "gameData": {"vtl_prog_v2": "4"}})");
    test::write_file(folder / "GameData.bak2.json", R"({"max": 3, "gameData": {"vtl_prog_v2": "3"}})");
    start_game();
    EXPECT_EQ(loaded_, "?max=4");
    std::vector<std::string> kept;  // GameData.damaged.<UTC time>.json
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("GameData.damaged.", 0) == 0) kept.push_back(test::read_file(entry.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{c.bytes});
    EXPECT_EQ(driver_.eval("return (await vantorel.api.load()).max"), "ok:4");
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    EXPECT_EQ(run_->process().wait(10s).status, 0);
  }
}

// --- A stable origin -----------------------------------------------------------

// The engine keeps a page's storage per origin, and the origin holds the port.
TEST_F(Launcher, BrowserStorageLastsFromRunToRunInOneOrigin) {
  constexpr int kRuns = 10;
  test::write_file(profile() / "server_port", std::to_string(quiet_port()) + "\n");
  std::string origin;
  for (int run = 1; run <= kRuns && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start_game(
        "const starts = Number(localStorage.getItem('starts') || 0) + 1;"
        "localStorage.setItem('starts', String(starts)); indexedDB.open('game');"
        "report('starts', starts);");
    EXPECT_EQ(driver_.take_report("starts", 10s), std::to_string(run));
    const std::string here = driver_.eval("return location.origin");
    if (run == 1) origin = here;
    EXPECT_EQ(here, origin);
    quit();
  }
  // One origin's storage in each of the engine's stores: its local storage
  // (a database with its journal files), its IndexedDB folder, its folder
  // of per-origin storage.
  const std::string name = "http_127.0.0.1_" + origin.substr(origin.rfind(':') + 1);
  struct Store {
    fs::path folder;
    std::set<std::string> expected;  // origin names, file suffixes cut off
  };
  const Store stores[] = {
      {profile() / "data" / "localstorage", {name}},
      {profile() / "data" / "databases" / "indexeddb" / "v1", {name}},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.folder.string());
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(store.folder)) {
      const std::string file = entry.path().filename().string();
      found.insert(file.substr(0, file.find(".localstorage")));
    }
    EXPECT_EQ(found, store.expected);
  }
  std::size_t origin_folders = 0;
  for (const auto& entry : fs::directory_iterator(profile() / "data" / "storage")) {
    origin_folders += entry.path().filename() != "salt";
  }
  EXPECT_EQ(origin_folders, 1u);
}

// --- What a real game's files need ------------------------------------------------

// Compressed builds: the script and the WebAssembly exist only compressed, and
// the engine unpacks them by the Content-Encoding the server sends.
TEST_F(Launcher, ScriptsAndWebAssemblyRunFromPrecompressedFiles) {
  // (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
  const std::string wasm(
      "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f\x03\x02\x01\x00\x07\x07"
      "\x01\x03\x61\x64\x64\x00\x00\x0a\x09\x01\x07\x00\x20\x00\x20\x01\x6a\x0b",
      41);
  struct Case {
    const char* suffix;
    const char* command;  // compresses the file named last, replacing it
  };
  const Case cases[] = {{".gz", "gzip -9 -n"}, {".br", "brotli -f --rm"}};
  for (const auto& c : cases) {
    const fs::path build = app() / (std::string("Build") + c.suffix);
    fs::create_directories(build);
    test::write_file(build / "game.framework.js", "window.built = (window.built || '') + 'ran';");
    test::write_file(build / "game.wasm", wasm);
    for (const char* name : {"game.framework.js", "game.wasm"}) {
      ASSERT_EQ(std::system((std::string(c.command) + " '" + (build / name).string() + "'").c_str()), 0);
      ASSERT_TRUE(fs::exists(build / (name + std::string(c.suffix))));
      ASSERT_FALSE(fs::exists(build / name));
    }
  }
  start_game();
  // By their own names, and by the names without the suffix: a build that
  // ships only its compressed copies.
  for (const auto& c : cases) {
    for (const std::string& asked : {std::string(c.suffix), std::string()}) {
      SCOPED_TRACE(std::string(c.suffix) + " asked as '" + asked + "'");
      const std::string dir = std::string("/Build") + c.suffix + "/";
      EXPECT_EQ(driver_.eval(R"js(
      window.built = '';
      await new Promise((resolve, reject) => {
        const script = document.createElement('script');
        script.src = ')js" + dir +
                             "game.framework.js" + asked + R"js(';
        script.onload = resolve;
        script.onerror = () => reject(new Error('script not loaded'));
        document.head.append(script);
      });
      const { instance } = await WebAssembly.instantiateStreaming(fetch(')js" +
                             dir + "game.wasm" + asked + R"js('));
      return window.built + ' ' + instance.exports.add(2, 3);
    )js"),
                "ok:ran 5");
    }
  }
}

// --- Threaded WebAssembly and developer mode ------------------------------------

// A page served isolated: a worker shares memory with it, waits on
// it with Atomics.wait until the page notifies, and a WebAssembly module with
// shared memory adds to it atomically from the worker.
TEST_F(Launcher, AWorkerSharesMemoryWithThePageAndItsThreadedWebAssembly) {
  test::write_file(app() / "worker.js", R"js(
onmessage = async (event) => {
  const { flags, memory, module } = event.data;
  const words = new Int32Array(flags);
  Atomics.store(words, 1, 1);  // about to wait
  const woke = Atomics.wait(words, 0, 0, 60000);
  const { exports } = await WebAssembly.instantiate(module, { env: { mem: memory } });
  exports.add(0, 5);  // atomically, into the memory the page sees
  postMessage(woke + " " + Atomics.load(words, 0));
};
)js");
  start_game("", {"/usr/bin/env", "VTL_CROSS_ORIGIN_ISOLATION=1"});
  // (module (import "env" "mem" (memory 1 1 shared))
  //   (func (export "add") (param i32 i32) (result i32)
  //     local.get 0 local.get 1 i32.atomic.rmw.add))
  EXPECT_EQ(driver_.eval(R"js(
    const bytes = new Uint8Array([
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
      0x01, 0x07, 0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f,
      0x02, 0x0d, 0x01, 0x03, 0x65, 0x6e, 0x76, 0x03, 0x6d, 0x65, 0x6d, 0x02, 0x03, 0x01, 0x01,
      0x03, 0x02, 0x01, 0x00,
      0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00,
      0x0a, 0x0c, 0x01, 0x0a, 0x00, 0x20, 0x00, 0x20, 0x01, 0xfe, 0x1e, 0x02, 0x00, 0x0b]);
    const report = [String(crossOriginIsolated), typeof SharedArrayBuffer];
    const module = await WebAssembly.compile(bytes);
    const memory = new WebAssembly.Memory({ initial: 1, maximum: 1, shared: true });
    const flags = new SharedArrayBuffer(8);
    const words = new Int32Array(flags);
    const worker = new Worker("worker.js");
    const answer = new Promise((resolve, reject) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = (event) => reject(new Error("worker: " + event.message));
    });
    worker.postMessage({ flags, memory, module });
    while (Atomics.load(words, 1) !== 1) await new Promise((r) => setTimeout(r, 10));
    Atomics.store(words, 0, 42);
    // Until the worker is woken (or has seen the value without sleeping).
    const settled = answer.then(() => true);
    while (Atomics.notify(words, 0) === 0 && !(await Promise.race([settled, new Promise((r) => setTimeout(() => r(false), 10))]))) {}
    const woke = await answer;
    report.push(woke.replace("not-equal", "ok"), new Int32Array(memory.buffer)[0]);
    return report.join(" ");
  )js",
                         30s),
            "ok:true function ok 42 5");
}

// A game that needs resources of other origins ships with isolation off.
TEST_F(Launcher, WithIsolationTurnedOffThePageIsNotIsolated) {
  start_game("", {"/usr/bin/env", "VTL_CROSS_ORIGIN_ISOLATION=0"});
  EXPECT_EQ(driver_.eval("return String(crossOriginIsolated) + ' ' + typeof SharedArrayBuffer"),
            "ok:false undefined");
}

// VTL_DEVTOOLS=1: the page's console and its uncaught errors reach the
// launcher's standard error; without it, nothing of them does.
TEST_F(Launcher, DeveloperModeWritesThePageConsoleToStandardError) {
  const std::string extra = R"js(
    console.log("x-from-the-page", {level: 3});
    window.addEventListener("load", () => { setTimeout(() => { throw new Error("thrown-by-the-page"); }, 0); });
  )js";
  for (const bool developer : {true, false}) {
    SCOPED_TRACE(developer ? "VTL_DEVTOOLS=1" : "no VTL_DEVTOOLS");
    fs::remove(dir_.path() / "launcher.log");
    start_game(extra, developer ? std::vector<std::string>{"/usr/bin/env", "VTL_DEVTOOLS=1"}
                                : std::vector<std::string>{});
    // The error is thrown after the load; one round trip more is past it.
    EXPECT_EQ(driver_.eval("await new Promise((r) => setTimeout(r, 100)); return 'later'"), "ok:later");
    quit();
    const std::string log = test::read_file(dir_.path() / "launcher.log");
    const bool logged = log.find("console.log: x-from-the-page {\"level\":3}") != std::string::npos;
    const bool thrown = log.find("uncaught error: Error: thrown-by-the-page") != std::string::npos;
    EXPECT_EQ(logged, developer) << log;
    EXPECT_EQ(thrown, developer) << log;
  }
}

TEST_F(Launcher, ALinkToAMissingPageLeadsBackToTheGame) {
  start_game();
  EXPECT_EQ(
      driver_.eval("setTimeout(() => { location.href = '/levels/two.html?max=4&x=1'; }, 50); return 'going'"),
      "ok:going");
  // The error page shows, dark like the window, and its one link takes the
  // keyboard's focus first.
  const fs::path shot = shots() / "not-found.png";
  EXPECT_TRUE(eventually(
      [&] {
        display_->screenshot(shot);
        return test::capture("convert '" + shot.string() + "' -format '%[pixel:p{5,5}]' info:") ==
               "srgb(16,16,20)";
      },
      10s));
  display_->key("Tab");
  display_->key("Return");
  EXPECT_EQ(driver_.take_report("load", 10s), "?max=4&x=1");
  EXPECT_EQ(driver_.eval("return location.pathname + location.search"), "ok:/game.html?max=4&x=1");
}

// Half-sent requests by the hundred, started under a low open-file limit (70,
// the hard limit well above it): the page still loads its files and its saves
// are still written. (That the server's connections stay under its cap
// whatever the limit is shown by the content server's own tests.)
TEST_F(Launcher, AFloodOfLocalConnectionsStarvesNeitherThePageNorItsSaves) {
  test::write_file(
      app() / "picture.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8'/></svg>");
  start_game("", {"/usr/bin/prlimit", "--nofile=70:4096"});
  const auto port = read_port(profile() / "server_port");
  ASSERT_TRUE(port);

  Flood flood(*port, 500);
  // The flood under way first: a condition of the test, not a measure.
  EXPECT_TRUE(eventually([&] { return flood.connected() >= 300 || flood.done(); }, 60s));
  ASSERT_GE(flood.connected(), 300) << "the flood did not get going";
  // The page works on for as long as the flood's connections are held open
  // (their head time limit), and then a little; five rounds at least, however
  // slow the machine.
  const auto until = std::chrono::steady_clock::now() + 12s;
  for (int round = 1; round <= 5 || std::chrono::steady_clock::now() < until; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(driver_.eval("return await vantorel.api.save_game_data({max: " + std::to_string(round) +
                           ", gameData: {}})"),
              "ok:true");
    EXPECT_EQ(driver_.eval("const image = new Image(); image.src = '/picture.svg?' + Math.random();"
                           "await image.decode(); return image.naturalWidth"),
              "ok:8");
    if (HasFailure()) break;
  }
}

// Behind a page that paints no background of its own, and so before any page
// paints, the window is black, not the engine's white.
TEST_F(Launcher, APageWithoutABackgroundShowsBlack) {
  start_game();
  const fs::path shot = shots() / "black.png";
  const auto corner = [&] {
    display_->screenshot(shot);
    return test::capture("convert '" + shot.string() + "' -format '%[pixel:p{1200,1000}]' info:");
  };
  std::string seen;
  // A screen that is black all over is written as a grey image.
  EXPECT_TRUE(eventually([&] { return (seen = corner()) == "srgb(0,0,0)" || seen == "gray(0)"; }, 10s))
      << seen;
}

// --- An engine that stops -----------------------------------------------------

// The page's web process killed, as a crash would end it: the page is back at
// the same address in a few seconds, with its bridge, and a save made after it
// reaches the file. Two more in the same minute: the player is told instead,
// and the program ends with a failure status once the message is read.
TEST_F(Launcher, AKilledWebProcessBringsThePageBackAtTheSameAddress) {
  start_game();
  EXPECT_EQ(driver_.eval("return await vantorel.api.save({max: 3})"), "ok:true");
  const auto kill_page_process = [&] {
    // Every web process below the launcher (the engine may keep a spare).
    const std::vector<pid_t> pages = descendants_named(run_->process().pid(), "WebKitWebProces");
    ASSERT_FALSE(pages.empty()) << "no web process below the launcher";
    for (const pid_t page : pages) EXPECT_EQ(::kill(page, SIGKILL), 0);
  };

  kill_page_process();
  EXPECT_EQ(driver_.take_report("load", 5s), "?max=0") << "the page's first address, progress and all";
  EXPECT_EQ(driver_.eval("return await vantorel.api.save({max: 4, after: 'the crash'})"), "ok:true");
  const auto saved = json::parse(test::read_file(save_file()));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(4));
  EXPECT_EQ(json::member(*saved, "after")->as_string(), "the crash");

  kill_page_process();
  EXPECT_EQ(driver_.take_report("load", 5s), "?max=0");
  kill_page_process();
  // The message, a window of its own over the game's.
  EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 2; }, 5s));
  display_->key("Return");
  const test::Ending ending = run_->process().wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, EXIT_FAILURE);
  EXPECT_EQ(driver_.take_report("load", 1s), std::nullopt) << "no third load";
}

}  // namespace
}  // namespace vtl::e2e
