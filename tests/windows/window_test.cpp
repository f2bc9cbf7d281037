// The Windows host's window, with the stand-in engine, in a real X session
// (Wine under Xvfb with openbox; run_in_x.sh provides it): full screen at the
// start, the small window and back through the bridge object, the close
// that waits for the page's flush, also at the end of the session, and the
// display kept on while the game is in front.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host/host.h"
#include "host/host_win32.h"
#include "program/api.h"
#include "program/startup.h"
#include "session/idle_win32.h"
#include "tests/windows/window_helpers.h"
#include "webview2/engine_stub.h"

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
    const bool ran = host_->run("profile", false) == Host::LoopEnd::closed;
    driver.join();
    return ran;
  }

  // The secret of the bridge script that the window gave its page.
  static std::string secret() {
    const std::string bridge = win32::stub::last_bridge_script();
    const std::size_t at = bridge.find("var secret = \"");
    if (at == std::string::npos) return "";
    return bridge.substr(at + 14, bridge.find('"', at + 14) - (at + 14));
  }

  // A bridge call's envelope as bridge.js posts it; `args` is JSON text
  // without double quotes.
  static std::string envelope(int id, const std::string& op, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"op\":\"" + op + "\",\"secret\":\"" + secret() +
           "\",\"token\":\"page1\",\"args\":\"" + args + "\"}";
  }
  static std::string flushed() {
    return "{\"secret\":\"" + secret() + "\",\"token\":\"page1\",\"flushed\":true}";
  }

  // The page posts a bridge call, as bridge.js does, from a page at `source`.
  bool page_calls(Window& window, const std::string& source, int id, const std::string& op,
                  const std::string& args) {
    return host_->run_script(window, win32::stub::kPagePost + source + "\n" + envelope(id, op, args));
  }

  // Whether the call `id` has been answered in the page (successfully).
  static bool answered(int id) {
    const std::string reply = "__vtl_reply(\"page1\"," + std::to_string(id) + ",true,";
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
    // What Win+M, Alt+Space and the taskbar's button go by.
    const LONG_PTR full_style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_TRUE((full_style & WS_SYSMENU) && (full_style & WS_MINIMIZEBOX)) << std::hex << full_style;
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

// A close hides the window at once and waits for the page's word that
// everything it handed over is sent (the bridge's "flushed"), not for the
// flush script's completion, which WebView2 may report before the messages
// that the script posted; a page that says nothing is waited for a second.
TEST_F(WindowTest, CloseWaitsForThePagesFlushNotForTheScript) {
  struct Case {
    const char* name;
    bool page_answers;      // the page posts its flush's save and "flushed"
    bool posts_after_done;  // ... after the script is reported finished
  };
  const Case cases[] = {
      {"the page's messages after the script's completion", true, true},
      {"the page's messages before it", true, false},
      {"a page that says nothing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SaveFolder saves;
    host_ = make_platform_host();
    Api api;
    WindowOptions options = test::game_window(kPage);
    options.bridge = &api;
    const std::string page = options.url;
    const std::size_t scripts_before = win32::stub::scripts().size();
    bool hidden_while_held = false;
    bool call_served = false;
    const bool ran = run_with(
        [&](Window& window, HWND hwnd) {
          api.bind_window(&window);
          win32::stub::Settings settings;
          if (c.page_answers) {
            settings.flush_posts = {envelope(5, "save_game_data", "[{\\\"max\\\":8}]"), flushed()};
          }
          settings.posts_after_done = c.posts_after_done;
          win32::stub::configure(settings);
          ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
          if (!c.page_answers) {
            hidden_while_held =
                eventually([&] { return ::IsWindow(hwnd) && !::IsWindowVisible(hwnd); }, 500ms);
            // The page's calls are still served while the close waits.
            call_served = page_calls(window, page, 7, "set_small", "[false]") &&
                          eventually([] { return answered(7); }, 500ms);
          }
          eventually([&] { return !::IsWindow(hwnd); });
        },
        options);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(host_->windows().empty()) << "the close is never vetoed";
    const auto scripts = win32::stub::scripts();
    ASSERT_GT(scripts.size(), scripts_before);
    EXPECT_EQ(scripts[scripts_before], FLUSH_SCRIPT);
    EXPECT_EQ(std::count(scripts.begin() + scripts_before, scripts.end(), std::string(FLUSH_SCRIPT)), 1);
    wait_for_last_saves(*host_, api.store());
    if (c.page_answers) {
      EXPECT_EQ(test::SaveFolder::saved_max(), 8) << "the flush's save was lost";
    } else {
      EXPECT_TRUE(hidden_while_held) << "the window stayed on the screen while the close waited";
      EXPECT_TRUE(call_served) << "the waiting close stopped the page's calls";
    }
  }
}

// Log-off, shutdown and restart: WM_QUERYENDSESSION starts the flush and
// answers yes; WM_ENDSESSION returns only once the flush's save is written,
// for the process may be ended right after it.
TEST_F(WindowTest, TheEndOfTheSessionRunsTheFlushAndWaitsForTheLastSave) {
  test::SaveFolder saves;
  Api api;
  WindowOptions options = test::game_window(kPage);
  options.bridge = &api;
  const std::size_t scripts_before = win32::stub::scripts().size();
  LRESULT query = 0;
  std::int64_t saved_when_ended = -2;
  const bool ran = run_with(
      [&](Window& window, HWND hwnd) {
        api.bind_window(&window);
        win32::stub::Settings settings;
        settings.flush_posts = {envelope(5, "save_game_data", "[{\\\"max\\\":9}]"), flushed()};
        settings.posts_after_done = true;
        win32::stub::configure(settings);
        query = ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        saved_when_ended = test::SaveFolder::saved_max();
        eventually([&] { return !::IsWindow(hwnd); });
      },
      options);
  EXPECT_TRUE(ran);
  EXPECT_EQ(query, TRUE);
  EXPECT_EQ(saved_when_ended, 9) << "WM_ENDSESSION returned before the flush's save was written";
  EXPECT_TRUE(host_->windows().empty());
  const auto scripts = win32::stub::scripts();
  // One for the query, one for the close.
  EXPECT_EQ(std::count(scripts.begin() + scripts_before, scripts.end(), std::string(FLUSH_SCRIPT)), 2);
}

// The GUI thread's execution state as the game last set it, and the thread
// that set it.
std::atomic<EXECUTION_STATE> execution_state{0};
std::atomic<DWORD> execution_thread{0};
EXECUTION_STATE WINAPI record_execution_state(EXECUTION_STATE state) {
  execution_state = state;
  execution_thread = ::GetCurrentThreadId();
  return ES_CONTINUOUS;
}

// The display stays on while the game is in front: from its first showing,
// not while it is minimised, and not after the close; always on the GUI
// thread, whose state it is.
TEST_F(WindowTest, TheDisplayStaysOnWhileTheGameIsInFront) {
  constexpr EXECUTION_STATE kOn = ES_CONTINUOUS | ES_DISPLAY_REQUIRED;
  const auto replaced = session::replace_execution_state_call(record_execution_state);
  store::Store saves;  // the session's saves, none here
  const std::shared_ptr<void> desktop = join_desktop(*host_, saves);
  EXPECT_TRUE(run_with([&](Window& window, HWND hwnd) {
    EXPECT_TRUE(eventually([] { return execution_state == kOn; })) << "not held while in front";
    ::ShowWindowAsync(hwnd, SW_MINIMIZE);
    EXPECT_TRUE(eventually([] { return execution_state == ES_CONTINUOUS; })) << "still held when minimised";
    ::ShowWindowAsync(hwnd, SW_RESTORE);
    EXPECT_TRUE(eventually([] { return execution_state == kOn; })) << "not taken again when restored";
    window.close();
    eventually([&] { return !::IsWindow(hwnd); });
  }));
  EXPECT_EQ(execution_state, ES_CONTINUOUS) << "still held after the close";
  EXPECT_EQ(execution_thread, ::GetCurrentThreadId()) << "set off the GUI thread";
  session::replace_execution_state_call(replaced);
}

// The end of the session called off (WM_ENDSESSION with FALSE after the
// query), the machine about to sleep, and the display turned off (where the
// machine sleeps in modern standby, the moment it goes): each is answered
// only once the flush's save is on the disk, for the system may give no more
// time after the answer; and the game goes on, its window on the screen.
TEST_F(WindowTest, TheSessionsQuerySuspendAndTheDisplaysEndAreAnsweredOnceSaved) {
  enum class Asks { query, suspend, display_off };
  struct Case {
    const char* name;
    Asks asks;
  };
  const Case cases[] = {{"the query, then the end called off", Asks::query},
                        {"suspend", Asks::suspend},
                        {"the display turned off", Asks::display_off}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SaveFolder saves;
    Api api;
    WindowOptions options = test::game_window(kPage);
    options.bridge = &api;
    host_ = make_platform_host();
    LRESULT answer = 0;
    std::int64_t saved_when_answered = -2;
    bool went_on = false;
    const bool ran = run_with(
        [&](Window& window, HWND hwnd) {
          api.bind_window(&window);
          win32::stub::Settings settings;
          settings.flush_posts = {envelope(5, "save_game_data", "[{\\\"max\\\":9}]"), flushed()};
          win32::stub::configure(settings);
          switch (c.asks) {
            case Asks::query:
              answer = ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
              saved_when_answered = test::SaveFolder::saved_max();
              ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
              break;
            case Asks::suspend:
              answer = ::SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
              saved_when_answered = test::SaveFolder::saved_max();
              break;
            case Asks::display_off: {
              // GUID_CONSOLE_DISPLAY_STATE, with PowerMonitorOff.
              struct {
                POWERBROADCAST_SETTING setting;
                DWORD data;
              } off{{{0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}},
                     sizeof(DWORD),
                     {0}},
                    0};
              answer = ::SendMessageW(hwnd, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                      reinterpret_cast<LPARAM>(&off.setting));
              saved_when_answered = test::SaveFolder::saved_max();
              break;
            }
          }
          went_on = ::IsWindowVisible(hwnd) && host_->windows().size() == 1;
          // The host's flush outlives no host: it is let finish first.
          eventually([] { return test::SaveFolder::saved_max() == 9; });
          host_->destroy(window);
        },
        options);
    EXPECT_TRUE(ran);
    EXPECT_EQ(answer, TRUE);
    EXPECT_EQ(saved_when_answered, 9) << "answered before the flush's save was written";
    EXPECT_TRUE(went_on) << "the game did not go on";
  }
}

// What the window hands the system's requests to start the screen saver or to
// let the display sleep when it lets them through, counted.
std::atomic<int> screen_saver_requests{0};
LRESULT WINAPI count_screen_saver_request(HWND, UINT, WPARAM, LPARAM) {
  ++screen_saver_requests;
  return 0;
}

// The screen saver and the display's sleep, which the system asks of the
// window in front (a game played with a gamepad gives the system no input
// for long): refused while the game is in front, let through once it is
// minimised.
TEST_F(WindowTest, TheScreenSaverIsHeldOffWhileTheGameIsInFront) {
  const auto replaced = win32::replace_screen_saver_default(count_screen_saver_request);
  screen_saver_requests = 0;
  EXPECT_TRUE(run_with([&](Window& window, HWND hwnd) {
    for (const WPARAM command : {SC_SCREENSAVE, SC_MONITORPOWER}) {
      ::SendMessageW(hwnd, WM_SYSCOMMAND, command, 2);
    }
    EXPECT_EQ(screen_saver_requests, 0) << "let through while the game is in front";
    ::ShowWindowAsync(hwnd, SW_MINIMIZE);
    EXPECT_TRUE(eventually([&] { return ::IsIconic(hwnd) != 0; }));
    ::SendMessageW(hwnd, WM_SYSCOMMAND, SC_SCREENSAVE, 0);
    EXPECT_EQ(screen_saver_requests, 1) << "refused while minimised";
    window.close();
    eventually([&] { return !::IsWindow(hwnd); });
  }));
  win32::replace_screen_saver_default(replaced);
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
  win32::stub::Settings settings;
  settings.fail_start = true;
  win32::stub::configure(settings);
  host_ = make_platform_host();
  ASSERT_NE(host_->create_window(test::game_window(kPage)), nullptr);
  EXPECT_EQ(host_->run("profile", false), Host::LoopEnd::failed);
  EXPECT_EQ(find_window(), nullptr);
}

}  // namespace
}  // namespace vtl
