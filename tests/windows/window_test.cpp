// The Windows host's window, with the stand-in engine, in a real X session
// (Wine under Xvfb with openbox; run_in_x.sh provides it): full screen at the
// start, the small window and back through the bridge object, and the close
// that holds for the flush script.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "launcher/api.h"
#include "launcher/engine_stub.h"
#include "launcher/host.h"
#include "launcher/startup.h"
#include "tests/windows/window_helpers.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::find_window;

constexpr char kPage[] = "http://127.0.0.1:9/game.html?max=0";

RECT window_rect(HWND hwnd) {
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  return r;
}

RECT monitor_rect(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info);
  return info.rcMonitor;
}

bool covers_monitor(HWND hwnd) {
  const RECT window = window_rect(hwnd);
  const RECT monitor = monitor_rect(hwnd);
  return ::EqualRect(&window, &monitor) && (::GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) == 0;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::stub::configure({});
    host_ = make_platform_host();
    ASSERT_NE(host_, nullptr);
  }

  // Creates the game's window with the launcher's closing hook, runs the GUI
  // loop here and `drive` on a thread of its own, which gets the window once
  // it is on the screen. The loop's result.
  bool run_with(const std::function<void(Window&, HWND)>& drive,
                WindowOptions options = test::game_window(kPage)) {
    Window* window = host_->create_window(std::move(options));
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return false;
    Host& host = *host_;
    host.on_closing(*window, [&host] { _on_closing(host); });
    std::thread driver([&, window] {
      HWND hwnd = nullptr;
      if (eventually([&] { return (hwnd = find_window()) != nullptr && ::IsWindowVisible(hwnd); })) {
        drive(*window, hwnd);
      } else {
        ADD_FAILURE() << "the window never showed";
        host.destroy(*window);
      }
    });
    const bool ran = host_->run("profile", false);
    driver.join();
    return ran;
  }

  // The page posts a bridge call, as bridge.js does, from a page at `source`.
  bool page_calls(Window& window, const std::string& source, int id, const std::string& op,
                  const std::string& args) {
    const std::string bridge = win32::stub::last_bridge_script();
    const std::size_t at = bridge.find("var secret = \"");
    if (at == std::string::npos) return false;
    const std::string secret = bridge.substr(at + 14, bridge.find('"', at + 14) - (at + 14));
    const std::string envelope = "{\"id\":" + std::to_string(id) + ",\"op\":\"" + op + "\",\"secret\":\"" +
                                 secret + "\",\"args\":\"" + args + "\"}";
    return host_->run_script(window, win32::stub::kPagePost + source + "\n" + envelope);
  }

  // Whether the call `id` has been answered in the page (successfully).
  static bool answered(int id) {
    const std::string reply = "__vtl_reply(" + std::to_string(id) + ",true,";
    for (const std::string& script : win32::stub::scripts()) {
      if (script.find(reply) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<Host> host_;
};

TEST_F(WindowTest, StartsFullScreenGoesSmallAndBack) {
  Api api;
  const bool ran = run_with([&](Window& window, HWND hwnd) {
    api.bind_window(&window);
    EXPECT_TRUE(eventually([&] { return covers_monitor(hwnd); })) << "full screen at start";
    EXPECT_EQ(host_->is_fullscreen(window), std::optional<bool>(true));
    EXPECT_GE(win32::stub::focus_count(), 1) << "the page has the keys from the start";

    EXPECT_TRUE(api.set_small(json::Value(true)));
    EXPECT_EQ(host_->is_fullscreen(window), std::optional<bool>(false));
    RECT client{};
    EXPECT_TRUE(eventually([&] {
      ::GetClientRect(hwnd, &client);
      const RECT outer = window_rect(hwnd);
      return client.right == 560 && client.bottom == 460 && outer.left == 40 && outer.top == 40;
    })) << "client "
        << client.right << "x" << client.bottom << " at " << window_rect(hwnd).left << ","
        << window_rect(hwnd).top;
    EXPECT_NE(::GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION, 0) << "framed while small";

    EXPECT_FALSE(api.set_small(json::Value(false)));
    EXPECT_TRUE(eventually([&] { return covers_monitor(hwnd); })) << "full screen again";
    EXPECT_EQ(host_->is_fullscreen(window), std::optional<bool>(true));

    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(host_->windows().empty());
}

// Full screen that no longer covers its monitor (its resolution or scaling
// changed under it) is fitted to it again when the system says so.
TEST_F(WindowTest, FullScreenFollowsItsMonitor) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };
  // WM_DPICHANGED comes with a suggested rectangle that full screen ignores.
  static RECT suggested{10, 10, 300, 200};
  const Case cases[] = {
      {"display change", WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 1024)},
      {"dpi change", WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested)},
  };
  const bool ran = run_with([&](Window&, HWND hwnd) {
    ASSERT_TRUE(eventually([&] { return covers_monitor(hwnd); })) << "full screen at start";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ::SetWindowPos(hwnd, nullptr, 0, 0, 640, 480, SWP_NOZORDER | SWP_NOACTIVATE);
      ASSERT_TRUE(eventually([&] { return window_rect(hwnd).right == 640; }));
      ::SendMessageW(hwnd, c.message, c.wparam, c.lparam);
      EXPECT_TRUE(eventually([&] { return covers_monitor(hwnd); })) << window_rect(hwnd).right;
    }
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// A close runs the flush script and waits for it, about a second at most,
// while the loop goes on serving calls from other threads.
TEST_F(WindowTest, CloseHoldsForTheFlushScript) {
  struct Case {
    const char* name;
    int script_ms;  // below zero: never finishes
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"quick script", 10, 0ms, 700ms},
      {"slow script", 400, 350ms, 900ms},
      {"script that never finishes", -1, 900ms, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::stub::configure({.fail_start = false, .script_ms = c.script_ms});
    host_ = make_platform_host();
    Api api;
    WindowOptions options = test::game_window(kPage);
    options.bridge = &api;
    const std::string page = options.url;
    const std::size_t scripts_before = win32::stub::scripts().size();
    Clock::duration held{};
    bool open_while_held = false;
    bool call_served = false;
    const bool ran = run_with(
        [&](Window& window, HWND hwnd) {
          api.bind_window(&window);
          const auto asked = Clock::now();
          ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
          std::this_thread::sleep_for(100ms);
          // A save that the flush script starts is a bridge call like this one.
          if (::IsWindow(hwnd) && page_calls(window, page, 7, "set_small", "[false]")) {
            open_while_held = true;
            call_served = eventually([] { return answered(7); }, 700ms);
          }
          eventually([&] { return !::IsWindow(hwnd); });
          held = Clock::now() - asked;
        },
        options);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(host_->windows().empty()) << "the close is never vetoed";
    const auto scripts = win32::stub::scripts();
    ASSERT_GT(scripts.size(), scripts_before);
    EXPECT_EQ(scripts[scripts_before], FLUSH_SCRIPT);
    EXPECT_EQ(std::count(scripts.begin() + scripts_before, scripts.end(), std::string(FLUSH_SCRIPT)), 1);
    EXPECT_GE(held, c.at_least);
    EXPECT_LE(held, c.at_most);
    if (c.at_least >= 350ms) {
      EXPECT_TRUE(open_while_held);
      EXPECT_TRUE(call_served) << "the held close stops the page's calls";
    }
  }
}

// A bridge call from the page goes through the window to the bridge object,
// which works the window from its own thread; the answer comes back as a
// script in the page. Calls from a page elsewhere get no answer at all.
TEST_F(WindowTest, BridgeCallsAreAnsweredForTheOwnOriginOnly) {
  Api api;
  WindowOptions options = test::game_window(kPage);
  options.bridge = &api;
  const std::string page = options.url;
  const bool ran = run_with(
      [&](Window& window, HWND hwnd) {
        api.bind_window(&window);
        EXPECT_TRUE(page_calls(window, "http://127.0.0.2:9/game.html", 1, "set_small", "[true]"));
        EXPECT_TRUE(page_calls(window, page, 2, "set_small", "[true]"));
        EXPECT_TRUE(eventually([] { return answered(2); }));
        EXPECT_FALSE(answered(1));
        EXPECT_FALSE(covers_monitor(hwnd));
        EXPECT_EQ(host_->is_fullscreen(window), std::optional<bool>(false));
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
      },
      options);
  EXPECT_TRUE(ran);
}

TEST_F(WindowTest, NoEngineNoLoop) {
  win32::stub::configure({.fail_start = true});
  host_ = make_platform_host();
  ASSERT_NE(host_->create_window(test::game_window(kPage)), nullptr);
  EXPECT_FALSE(host_->run("profile", false));
  EXPECT_EQ(find_window(), nullptr);
}

}  // namespace
}  // namespace vtl
