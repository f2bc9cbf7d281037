// The screen kept awake while the game is in front, with the real launcher in
// the real engine under Xvfb with openbox: the session manager's and the
// freedesktop screen saver's idle inhibitors (python3-dbusmock, on a private
// session bus) are held while the window is shown, let go when it is
// minimised, taken again when it comes back and let go at the close; the X
// server's own saver waits while the game is in front; a screen saver that
// starts after the game (the real xscreensaver) is asked too; and the page's
// own screen wake lock is granted.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/e2e/dbus_mock.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kManager[] = "org.gnome.SessionManager";
constexpr char kManagerPath[] = "/org/gnome/SessionManager";
constexpr char kSaver[] = "org.freedesktop.ScreenSaver";
constexpr char kSaverPath[] = "/org/freedesktop/ScreenSaver";

// Both services keep the inhibitors given out, by cookie, until they are let
// go of by that cookie; Held lists those still held.
class Inhibitors {
 public:
  explicit Inhibitors(const fs::path& dir) : bus_(dir, "session", {kManager, kManagerPath, kManager}) {
    bus_.add({kSaver, kSaverPath, kSaver});
    for (const auto& service : {std::pair{kManager, kManagerPath}, std::pair{kSaver, kSaverPath}}) {
      // Named apart: clang before 16 captures no structured binding.
      const auto& name = service.first;
      const auto& path = service.second;
      if (!eventually([&] { return mock(name, path, "GetCalls", {}).rfind("(", 0) == 0; }, 20s))
        throw std::runtime_error(std::string("no ") + name);
    }
    const std::string take =
        "self.held = getattr(self, 'held', {}); self.cookie = getattr(self, 'cookie', 0) + 1; "
        "self.held[self.cookie] = tuple(args); ret = self.cookie";
    const std::string let_go = "getattr(self, 'held', {}).pop(args[0], None)";
    const std::string held = "ret = list(getattr(self, 'held', {}).values())";
    struct Service {
      const char* name;
      const char* path;
      const char* inhibit_args;  // the signature of Inhibit's arguments
      const char* let_go_method;
    };
    for (const Service& service : {Service{kManager, kManagerPath, "susu", "Uninhibit"},
                                   Service{kSaver, kSaverPath, "ss", "UnInhibit"}}) {
      const std::string interface = std::string("'") + service.name + "'";
      const std::string args = std::string("'") + service.inhibit_args + "'";
      mock(service.name, service.path, "AddMethod",
           {interface, "'Inhibit'", args, "'u'", "\"" + take + "\""});
      mock(service.name, service.path, "AddMethod",
           {interface, std::string("'") + service.let_go_method + "'", "'u'", "''", "\"" + let_go + "\""});
      mock(service.name, service.path, "AddMethod",
           {interface, "'Held'", "''", "'a(" + std::string(service.inhibit_args) + ")'", "\"" + held + "\""});
    }
  }

  const std::string& env() const { return bus_.env(); }

  // The inhibitors held now, as gdbus prints them.
  std::string manager_held() const {
    return bus_.call(kManager, kManagerPath, std::string(kManager) + ".Held");
  }
  std::string saver_held() const { return bus_.call(kSaver, kSaverPath, std::string(kSaver) + ".Held"); }

  // How many of the game's inhibitors each holds now ("Playing" is the
  // launcher's reason; the engine's own, if any, are not counted).
  static int ours(const std::string& held) {
    int n = 0;
    for (auto at = held.find("'Playing'"); at != std::string::npos; at = held.find("'Playing'", at + 1)) ++n;
    return n;
  }
  bool held(int expected) const { return ours(manager_held()) == expected && ours(saver_held()) == expected; }

 private:
  std::string mock(const char* name, const char* path, const std::string& method,
                   const std::vector<std::string>& args) const {
    return bus_.call(name, path, "org.freedesktop.DBus.Mock." + method, args);
  }

  MockService bus_;
};

TEST(Idle, TheScreenStaysAwakeWhileTheGameIsInFront) {
  test::TempDir bus_dir;
  test::TempDir dir;
  const Inhibitors desktop(bus_dir.path());
  XSession x(artifacts("idle-x"));
  PageDriver driver;
  LauncherRun run(x, dir.path(), driver.page(), {}, {desktop.env()});
  const auto report = [&] {
    return "session manager: " + desktop.manager_held() + "screen saver: " + desktop.saver_held() +
           "--- launcher output ---\n" + test::read_file(dir.path() / "launcher.log");
  };

  ASSERT_TRUE(driver.take_report("load", 30s)) << "the page did not load";
  const auto window = x.wait_window("^Vantorel$", 10s);
  ASSERT_TRUE(window);

  // In front: both held, the session manager's for idleness (flag 8) and
  // tied to the game's own X window.
  ASSERT_TRUE(eventually([&] { return desktop.held(1); }, 20s)) << "not held while in front\n" << report();
  const std::string manager = desktop.manager_held();

  EXPECT_NE(manager.find("uint32 " + *window + ", 'Playing', uint32 8)"), std::string::npos) << manager;

  // The page's own wake lock, asked for without a click or key press.
  EXPECT_EQ(driver.eval("const lock = await navigator.wakeLock.request('screen');"
                        "return lock.type + ' ' + lock.released;"),
            "ok:screen false");

  x.x("xdotool windowminimize " + *window);
  EXPECT_TRUE(eventually([&] { return desktop.held(0); }, 20s)) << "still held when minimised\n" << report();

  x.x("xdotool windowactivate " + *window);
  EXPECT_TRUE(eventually([&] { return desktop.held(1); }, 20s)) << "not taken again when restored\n"
                                                                << report();

  x.close(*window);
  const test::Ending ending = run.process().wait(45s);
  EXPECT_TRUE(ending.exited) << "did not end by itself";
  EXPECT_EQ(ending.status, 0) << report();
  EXPECT_TRUE(eventually([&] { return desktop.held(0); }, 10s)) << "still held after the close\n" << report();
}

// The X server's own screen saver, as saver_state reads it: its state
// ("on", "off", "disabled") and the server's idle time.
struct Saver {
  std::string state;
  unsigned long idle_ms = 0;
};
Saver saver_of(const XSession& x) {
  std::istringstream words(x.x(VTL_SAVER_STATE_PATH));
  Saver saver;
  words >> saver.state >> saver.idle_ms;
  return saver;
}

// The X server's own saver (xset s, 4 s of idleness here), which no service
// on the bus speaks for: it stays off while the game is in front, however
// long the player is idle, and comes on once the game is minimised or has
// closed.
TEST(Idle, TheXServersOwnSaverWaitsWhileTheGameIsInFront) {
  test::TempDir dir;
  XSession x(artifacts("idle-x-saver"));
  x.x("xset s 4 0");
  PageDriver driver;
  LauncherRun run(x, dir.path(), driver.page());
  ASSERT_TRUE(driver.take_report("load", 30s)) << "the page did not load";
  const auto window = x.wait_window("^Vantorel$", 10s);
  ASSERT_TRUE(window);
  // The player's input (a pointer's move), then twice the saver's idleness
  // by the server's own count.
  const auto idle_in_front = [&] {
    x.x("xdotool mousemove 10 10 mousemove 20 20");
    EXPECT_TRUE(eventually([&] { return saver_of(x).idle_ms >= 8000; }, 30s));
    return saver_of(x).state;
  };
  EXPECT_EQ(idle_in_front(), "off") << "the saver came on with the game in front";

  x.x("xdotool windowminimize " + *window);
  EXPECT_TRUE(eventually([&] { return saver_of(x).state == "on"; }, 20s)) << "not on while minimised";

  x.x("xdotool windowactivate " + *window);
  EXPECT_EQ(idle_in_front(), "off") << "the saver came on with the game back in front";

  x.close(*window);
  const test::Ending ending = run.process().wait(45s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  x.x("xdotool mousemove 30 30");
  EXPECT_TRUE(eventually([&] { return saver_of(x).state == "on"; }, 20s)) << "not on after the close";
}

// A screen saver that starts after the game, as one started late or again:
// the real xscreensaver, whose xscreensaver-systemd serves the freedesktop
// screen saver's interface on the session bus (and wants logind, here
// python3-dbusmock's, on the system bus). Its log says whom it heard.
TEST(Idle, AScreenSaverStartedAfterTheGameIsAskedToo) {
  test::TempDir bus_dir;
  test::TempDir dir;
  test::TempDir saver_dir;
  MockService session(bus_dir.path(), "session", {});
  MockService system(bus_dir.path(), "system", {"--template", "logind"});
  ASSERT_TRUE(eventually(
      [&] {
        return system
                   .call("org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager.ListInhibitors")
                   .rfind("(", 0) == 0;
      },
      20s));
  XSession x(artifacts("idle-xscreensaver"));
  PageDriver driver;
  LauncherRun run(x, dir.path(), driver.page(), {}, {session.env(), system.env()});
  ASSERT_TRUE(driver.take_report("load", 30s)) << "the page did not load";
  const auto window = x.wait_window("^Vantorel$", 10s);
  ASSERT_TRUE(window);

  const fs::path log = saver_dir.path() / "xscreensaver.log";
  test::Child saver({"/usr/bin/xscreensaver", "-no-splash", "-verbose"},
                    {"PATH=/usr/bin:/bin", "HOME=" + saver_dir.path().string(), "DISPLAY=" + x.display(),
                     session.env(), system.env()},
                    "/", log);
  const auto heard = [&](const std::string& what) {
    return eventually([&] { return test::read_file(log).find(what) != std::string::npos; }, 20s);
  };
  EXPECT_TRUE(heard("inhibited by \"org.vantorel.Vantorel\"")) << test::read_file(log);
  EXPECT_NE(test::read_file(log).find("with \"Playing\""), std::string::npos) << test::read_file(log);

  x.x("xdotool windowminimize " + *window);
  EXPECT_TRUE(heard("uninhibited by \"org.vantorel.Vantorel\"")) << test::read_file(log);

  x.close(*window);
  const test::Ending ending = run.process().wait(45s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
}

}  // namespace
}  // namespace vtl::e2e
