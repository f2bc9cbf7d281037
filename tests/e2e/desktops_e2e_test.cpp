// The game's window on desktops other than the one screen with a floating
// window manager: two monitors (an Xorg server with two RandR outputs, and
// openbox), where full screen and the small window stay on the monitor the
// game was started on; and tiling window managers (i3 on X, sway as a
// Wayland compositor), where the small window floats at the page's size and
// full screen comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";
constexpr int kSmallWidth = 560;
constexpr int kSmallHeight = 460;

// The game's window in a tiling window manager's tree (i3's, sway's: i3-msg
// or swaymsg -t get_tree), and whether it is floating (under some
// container's floating nodes); null when it is not there.
std::pair<const json::Value*, bool> game_window_in(const json::Value& node, bool floating = false) {
  const json::Value* name = json::member(node, "name");
  if (name && name->is_string() && name->as_string() == "Vantorel" && json::member(node, "window_rect"))
    return {&node, floating};
  for (const char* list : {"nodes", "floating_nodes"}) {
    if (const json::Value* children = json::member(node, list); children && children->is_array())
      for (const json::Value& child : children->as_array()) {
        const auto found = game_window_in(child, floating || std::string_view(list) == "floating_nodes");
        if (found.first) return found;
      }
  }
  return {nullptr, false};
}

// How the tree holds the game's window, as "floating 560x460" or "tiled
// 1276x1002" (the window's own size).
std::string held_in(const std::string& text) {
  const auto tree = json::parse(text);
  if (!tree) return "no tree";
  const auto [window, floating] = game_window_in(tree->root());
  if (!window) return "no window";
  const json::Value* rect = json::member(*window, "window_rect");
  return std::string(floating ? "floating " : "tiled ") +
         std::to_string(json::member(*rect, "width")->as_int()) + "x" +
         std::to_string(json::member(*rect, "height")->as_int());
}

// One X session per suite, of the suite's own kind; one game per test.
class Desktop : public OnXSession<> {
 protected:
  std::string start_game() {
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page());
    EXPECT_TRUE(driver_.take_report("start", 30s)) << "the page did not start";
    EXPECT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
    const auto window = display_->wait_window(kTitle, 10s);
    EXPECT_TRUE(window.has_value()) << "no window";
    return window.value_or("");
  }

  std::string set_small(bool small) {
    return driver_.eval(std::string("return await vantorel.api.set_small(") + (small ? "true" : "false") +
                        ")");
  }

  bool covers(const std::string& window, const XSession::Box& monitor) const {
    return display_->fullscreen(window) && display_->client_box(window) == monitor;
  }

  bool page_is_small() {
    return driver_.eval("return innerWidth + 'x' + innerHeight", 5s) ==
           "ok:" + std::to_string(kSmallWidth) + "x" + std::to_string(kSmallHeight);
  }

  std::string where(const std::string& window) const {
    const auto frame = display_->frame_box(window);
    const auto client = display_->client_box(window);
    auto text = [](const std::optional<XSession::Box>& b) {
      return b ? std::to_string(b->width) + "x" + std::to_string(b->height) + " at " + std::to_string(b->x) +
                     "," + std::to_string(b->y)
               : std::string("none");
    };
    return "frame " + text(frame) + ", client " + text(client) +
           (display_->fullscreen(window) ? ", full screen" : "");
  }
};

// 1280 x 1024 on the left, 1024 x 768 on its right, the first the primary.
class TwoMonitors : public Desktop {
 protected:
  static constexpr XSession::Box kFirst{0, 0, 1280, 1024};
  static constexpr XSession::Box kSecond{1280, 0, 1024, 768};

  static void SetUpTestSuite() { start_display(XSession::Options{{kFirst, kSecond}}); }
};

TEST_F(TwoMonitors, FullScreenAndTheSmallWindowStayOnTheMonitorTheGameStartedOn) {
  struct Case {
    const char* name;
    std::size_t primary;  // GTK takes the screen's work area only for the primary monitor
    int work_top;         // of the second monitor
  };
  const Case cases[] = {
      {"second monitor not the primary: its work area is the whole monitor", 0, 0},
      {"second monitor the primary: its work area is below the panel's strip", 1, XSession::kTopMargin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display_->set_primary(c.primary);
    // The player starts the game on the second monitor: the window manager
    // opens it where the pointer is.
    display_->point_at(kSecond.x + kSecond.width / 2, kSecond.y + kSecond.height / 2);
    const std::string window = start_game();
    EXPECT_TRUE(eventually([&] { return covers(window, kSecond); }, 10s))
        << "not full screen on the second monitor: " << where(window);

    EXPECT_EQ(set_small(true), "ok:true");
    auto small_there = [&] {
      const auto frame = display_->frame_box(window);
      const auto client = display_->client_box(window);
      return !display_->fullscreen(window) && frame && client && client->width == kSmallWidth &&
             client->height == kSmallHeight && frame->x == kSecond.x + 40 &&
             frame->y == kSecond.y + c.work_top + 40;
    };
    EXPECT_TRUE(eventually(small_there, 10s))
        << "the small window is not at 40,40 of the second monitor's "
        << "work area: " << where(window) << "\n"
        << display_->x("xprop -root _NET_WORKAREA") << display_->x("xrandr --listmonitors");
    display_->screenshot(shots() / (std::string("small-") + std::to_string(c.primary) + ".png"));

    EXPECT_EQ(set_small(false), "ok:false");
    EXPECT_TRUE(eventually([&] { return covers(window, kSecond); }, 10s))
        << "not full screen on the second monitor again: " << where(window);

    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    const test::Ending ending = run_->process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    run_.reset();
  }
  display_->set_primary(0);
}

// i3, tiling: a window of a fixed size floats.
class Tiling : public Desktop {
 protected:
  static void SetUpTestSuite() { start_display(XSession::Options{{}, XSession::Wm::i3}); }

  std::string held() const { return held_in(display_->x("i3-msg -t get_tree")); }
};

TEST_F(Tiling, TheSmallWindowFloatsAtThePageSizeAndFullScreenComesBack) {
  const std::string window = start_game();
  const XSession::Box screen{0, 0, XSession::kWidth, XSession::kHeight};
  EXPECT_TRUE(eventually([&] { return covers(window, screen); }, 10s))
      << "not full screen: " << where(window);

  const std::string small = "floating " + std::to_string(kSmallWidth) + "x" + std::to_string(kSmallHeight);
  // The second time the window manager has the window floating already.
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    EXPECT_EQ(set_small(true), "ok:true");
    EXPECT_TRUE(eventually([&] { return held() == small; }, 15s)) << held();
    EXPECT_TRUE(eventually([&] { return page_is_small(); }, 10s));
    // The same page, with the keys.
    EXPECT_TRUE(eventually([&] { return driver_.eval("return document.hasFocus()", 5s) == "ok:true"; }, 10s));
    EXPECT_EQ(display_->x("xdotool getwindowfocus"), window + "\n");
    display_->screenshot(shots() / (std::string("small-") + round + ".png"));

    EXPECT_EQ(set_small(false), "ok:false");
    EXPECT_TRUE(eventually([&] { return covers(window, screen); }, 10s))
        << "not full screen again: " << where(window) << ", " << held();
  }
  EXPECT_FALSE(driver_.take_report("start", 0s)) << "the page was loaded again";
  EXPECT_FALSE(driver_.take_report("load", 0s)) << "the page was loaded again";
}

// KDE Plasma's window manager on X11, kwin_x11 with its compositor and its
// Breeze frames: the small window at 40, 40 from the first switch on, as on
// every other desktop.
class KWin : public Desktop {
 protected:
  static void SetUpTestSuite() { start_display(XSession::Options{{}, XSession::Wm::kwin}); }
};

TEST_F(KWin, TheSmallWindowIsAt40x40FromTheFirstSwitch) {
  const std::string window = start_game();
  const XSession::Box screen{0, 0, XSession::kWidth, XSession::kHeight};
  EXPECT_TRUE(eventually([&] { return covers(window, screen); }, 10s))
      << "not full screen: " << where(window);
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    EXPECT_EQ(set_small(true), "ok:true");
    const auto small_there = [&] {
      const auto frame = display_->frame_box(window);
      const auto client = display_->client_box(window);
      return !display_->fullscreen(window) && frame && client && client->width == kSmallWidth &&
             client->height == kSmallHeight && frame->x == 40 && frame->y == 40;
    };
    EXPECT_TRUE(eventually(small_there, 10s)) << "the small window is not at 40,40: " << where(window);
    display_->screenshot(shots() / (std::string("small-") + round + ".png"));
    EXPECT_EQ(set_small(false), "ok:false");
    EXPECT_TRUE(eventually([&] { return covers(window, screen); }, 10s))
        << "not full screen again: " << where(window);
  }
}

// sway, tiling, as a native Wayland client: there the compositor places the
// small window, and only reads a fixed size when a window is mapped.
class Sway : public OnDisplay<SwaySession> {
 protected:
  std::string page_size() { return driver_.eval("return innerWidth + 'x' + innerHeight", 5s); }
  std::string held() const { return held_in(display_->msg("-t get_tree")); }

  // Whether the compositor keeps the screen awake for the game's window, as
  // its tree says ("inhibit_idle").
  bool inhibits_idle() const {
    const auto tree = json::parse(display_->msg("-t get_tree"));
    const json::Value* window = tree ? game_window_in(tree->root()).first : nullptr;
    const json::Value* inhibit = window ? json::member(*window, "inhibit_idle") : nullptr;
    return inhibit && inhibit->is_bool() && inhibit->as_bool();
  }
};

// The compositor's own idle inhibitor, which sway and the other wlroots
// compositors honour, held for the game's window in front, full screen and
// small.
TEST_F(Sway, TheScreenStaysAwakeWhileTheGameIsInFront) {
  run_ = std::make_unique<LauncherRun>(display_->display(), dir_.path(), driver_.page());
  ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  EXPECT_TRUE(eventually([&] { return inhibits_idle(); }, 10s)) << display_->msg("-t get_tree");
  // Still held for the small window, mapped anew to float.
  EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(true)"), "ok:true");
  EXPECT_TRUE(eventually([&] { return held().rfind("floating", 0) == 0; }, 15s)) << held();
  EXPECT_TRUE(eventually([&] { return inhibits_idle(); }, 10s)) << display_->msg("-t get_tree");
  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  const test::Ending ending = run_->process().wait(15s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
}

TEST_F(Sway, TheSmallWindowFloatsAtThePageSizeAndFullScreenComesBack) {
  run_ = std::make_unique<LauncherRun>(display_->display(), dir_.path(), driver_.page());
  ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  const std::string full = std::to_string(SwaySession::kWidth) + "x" + std::to_string(SwaySession::kHeight);
  const std::string small = std::to_string(kSmallWidth) + "x" + std::to_string(kSmallHeight);
  EXPECT_TRUE(eventually([&] { return page_size() == "ok:" + full; }, 10s)) << page_size();
  EXPECT_EQ(driver_.eval("window.__hidden = 0; document.addEventListener('visibilitychange', () => "
                         "{ if (document.hidden) ++window.__hidden; }); return 'watching'"),
            "ok:watching");
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(true)"), "ok:true");
    EXPECT_TRUE(eventually([&] { return held() == "floating " + small; }, 15s)) << held();
    EXPECT_TRUE(eventually([&] { return page_size() == "ok:" + small; }, 10s)) << page_size();
    EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(false)"), "ok:false");
    EXPECT_TRUE(eventually([&] { return page_size() == "ok:" + full; }, 10s))
        << "not full screen again: " << page_size() << ", " << held();
  }
  // Mapped anew, the page went on as it was: never hidden, never loaded again.
  EXPECT_EQ(driver_.eval("return window.__hidden"), "ok:0");
  EXPECT_FALSE(driver_.take_report("load", 0s)) << "the page was loaded again";
}

}  // namespace
}  // namespace vtl::e2e
