// The screen kept awake while the game is in front, with the real launcher in
// the real engine under Xvfb with openbox: the session manager's and the
// freedesktop screen saver's idle inhibitors (python3-dbusmock, on a private
// session bus) are held while the window is shown, let go when it is
// minimised, taken again when it comes back and let go at the close; and the
// page's own screen wake lock is granted.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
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

}  // namespace
}  // namespace vtl::e2e
