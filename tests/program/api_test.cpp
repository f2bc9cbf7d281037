// The bridge object's window control, against the fake host.

#include "program/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "host/host_fake.h"
#include "save_store/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
using json::Value;
using Ops = std::vector<std::string>;

const Ops kEnter = {"is_fullscreen", "toggle_fullscreen", "resize 560x460", "move 40,40"};
const Ops kLeave = {"toggle_fullscreen"};

WindowOptions game_window(Api* bridge) {
  WindowOptions o;
  o.title = "Vantorel";
  o.url = "http://127.0.0.1:4000/game.html?max=0";
  o.width = 980;
  o.height = 780;
  o.fullscreen = true;
  o.bridge = bridge;
  return o;
}

TEST(SetSmall, FollowsTheStateTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    bool bound;
    bool small_before;
    bool fullscreen;  // what the window reports
    json::Literal arg;
    bool answer;
    Ops ops;
  };
  const Case cases[] = {
      {"no window bound", false, false, true, true, false, {}},
      {"enter from full screen", true, false, true, true, true, kEnter},
      {"enter when not full screen: no toggle",
       true,
       false,
       false,
       true,
       true,
       {"is_fullscreen", "resize 560x460", "move 40,40"}},
      {"true while small", true, true, false, true, true, {}},
      {"leave with false", true, true, false, false, false, kLeave},
      {"leave with null", true, true, false, nullptr, false, kLeave},
      {"leave with 0", true, true, false, 0, false, kLeave},
      {"leave with 0.0", true, true, false, 0.0, false, kLeave},
      {"leave with -0.0", true, true, false, -0.0, false, kLeave},
      {"leave with empty string", true, true, false, "", false, kLeave},
      {"leave with empty array", true, true, false, json::Array{}, false, kLeave},
      {"leave with empty object", true, true, false, json::Object{}, false, kLeave},
      {"false while not small", true, false, true, false, false, {}},
      {"string \"false\" enters", true, false, true, "false", true, kEnter},
      {"string \"0\" enters", true, false, true, "0", true, kEnter},
      {"NaN enters", true, false, true, nan, true, kEnter},
      {"negative number enters", true, false, true, -3, true, kEnter},
      {"big whole number enters", true, false, true, json::BigInt{"100000000000000000000"}, true, kEnter},
      {"array with a member enters", true, false, true, json::Array{0}, true, kEnter},
      {"object with a member enters", true, false, true, json::Object{{"a", false}}, true, kEnter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Api api;
    Window* window = host.create_window(game_window(&api));
    ASSERT_NE(window, nullptr);
    if (c.bound) api.bind_window(window);
    if (c.small_before) {
      ASSERT_TRUE(api.set_small(true));
    }
    host.set_fullscreen(c.fullscreen);
    host.clear_ops();

    const json::Document arg(c.arg);
    EXPECT_EQ(api.set_small(arg), c.answer);
    EXPECT_EQ(api.small(), c.answer);
    EXPECT_EQ(host.ops(), c.ops);
  }
}

TEST(SetSmall, AFailingWindowOperationSkipsTheRestOfItsBranch) {
  struct Case {
    const char* name;
    bool small_before;
    const char* failing;
    bool answer;  // small mode has already changed when the operation fails
    Ops ops;
  };
  const Case cases[] = {
      {"reading full screen fails", false, "is_fullscreen", true, {"is_fullscreen"}},
      {"toggle fails on entering", false, "toggle_fullscreen", true, {"is_fullscreen", "toggle_fullscreen"}},
      {"resize fails: no move",
       false,
       "resize",
       true,
       {"is_fullscreen", "toggle_fullscreen", "resize 560x460"}},
      {"move fails", false, "move", true, kEnter},
      {"toggle fails on leaving", true, "toggle_fullscreen", false, kLeave},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Api api;
    Window* window = host.create_window(game_window(&api));
    api.bind_window(window);
    if (c.small_before) {
      ASSERT_TRUE(api.set_small(true));
    }
    host.clear_ops();
    host.fail(c.failing);

    EXPECT_EQ(api.set_small(!c.small_before), c.answer);
    EXPECT_EQ(api.small(), c.answer);
    EXPECT_EQ(host.ops(), c.ops);
  }
}

TEST(SetSmall, FromAnotherThreadRunsOnTheGuiThreadInOrder) {
  FakeHost host;
  Api api;
  api.bind_window(host.create_window(game_window(&api)));
  host.clear_ops();

  std::optional<bool> entered, left;
  std::thread page([&] {
    entered = api.set_small(true);
    left = api.set_small(false);
  });
  EXPECT_TRUE(host.pump_until([&] { return left.has_value(); }, 5s));
  page.join();
  EXPECT_EQ(entered, true);
  EXPECT_EQ(left, false);
  Ops expected = kEnter;
  expected.push_back("toggle_fullscreen");
  EXPECT_EQ(host.ops(), expected);
}

TEST(SetSmall, AfterTheGuiLoopHasEndedFailsWithoutHanging) {
  FakeHost host;
  Api api;
  Window* window = host.create_window(game_window(&api));
  api.bind_window(window);
  host.close_by_user(*window);
  ASSERT_EQ(host.run("/profile", false), Host::LoopEnd::closed);  // no window left: the loop ends at once
  host.clear_ops();

  std::optional<bool> answer;
  std::thread page([&] { answer = api.set_small(true); });
  page.join();
  EXPECT_EQ(answer, true);  // small mode was set before the first window operation failed
  EXPECT_TRUE(host.ops().empty());
}

// exit ends the process, so each case runs in a child process (a death test).
// The child moves the bridge object's clock on, bound after bound, and says on
// its standard error how far it came with the process still running; the
// process's end then tells which path ended it: the delay's hard exit, the
// GUI loop's return (status 7), or the watchdog (status 0 once the close is
// over and the window still there).
TEST(Exit, EndsTheProcessOnTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using std::chrono::milliseconds;
  enum class Setup { no_window, destroy_fails, window_closes, window_stays, two_calls };
  struct Case {
    const char* name;
    Setup setup;
    int status;        // 7: the GUI loop returned and the child ended normally
    const char* said;  // what the child said last before the clock reached the end
  };
  const Case cases[] = {
      {"no window bound: hard exit after the delay", Setup::no_window, 0, "asleep before the delay"},
      {"destroy fails: the watchdog", Setup::destroy_fails, 0, "asleep before the watchdog"},
      {"window closes: the loop returns", Setup::window_closes, 7, "asleep before the delay"},
      {"window does not close: the watchdog", Setup::window_stays, 0, "asleep before the watchdog"},
      {"second call: the first call's watchdog", Setup::two_calls, 0, "called again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = [&c] {
      const auto say = [](const char* what) { std::fputs(what, stderr); };
      test::FakeClock clock;
      FakeHost host;
      store::Store saves;
      Api api(saves, clock);
      Window* window = host.create_window(game_window(&api));
      if (c.setup != Setup::no_window) api.bind_window(window);
      if (c.setup == Setup::destroy_fails) host.fail("destroy");
      if (c.setup == Setup::window_stays || c.setup == Setup::two_calls) host.keep_windows_open();
      const auto destroyed = [&] {
        const auto ops = host.ops();
        return std::find(ops.begin(), ops.end(), "destroy") != ops.end();
      };
      // A bound against a broken exit that never ends the process.
      const auto stay = [&] {
        host.pump_until([] { return false; }, 60s);
        say("the process did not end\n");
        std::_Exit(9);
      };

      if (!api.exit()) std::_Exit(3);
      // The delayed close and the watchdog wait on the clock, and do nothing
      // before their time.
      if (!clock.wait_for_sleepers(2)) std::_Exit(4);
      clock.advance_to(Api::kCloseDelay - milliseconds(1));
      if (!clock.wait_for_sleepers(2)) std::_Exit(4);
      say("asleep before the delay\n");
      if (c.setup == Setup::two_calls) {
        clock.advance_to(milliseconds(3000));
        if (!host.pump_until(destroyed, 60s)) std::_Exit(5);
        if (!api.exit()) std::_Exit(3);
        if (!clock.wait_for_sleepers(3)) std::_Exit(4);  // the first watchdog, the second delay and watchdog
        say("called again\n");
        clock.advance_to(Api::kWatchdog);  // the first call's watchdog: the second's comes at 8 s
        stay();
      }
      clock.advance_to(Api::kCloseDelay);
      if (c.setup == Setup::no_window) stay();
      if (c.setup == Setup::window_closes) {
        host.run("/profile", false);
        std::_Exit(7);
      }
      // The close is over, and the window still there.
      if (!host.pump_until(destroyed, 60s)) std::_Exit(5);
      say("closed, the window still there\n");
      clock.advance_to(Api::kWatchdog - milliseconds(1));
      if (!clock.wait_for_sleepers(1)) std::_Exit(4);
      say("asleep before the watchdog\n");
      clock.advance_to(Api::kWatchdog);
      stay();
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(c.status), c.said);
  }
}

TEST(CallBridge, TakesMissingArgumentsAsNullAndIgnoresExtraOnes) {
  FakeHost host;
  Api api;
  api.bind_window(host.create_window(game_window(&api)));

  EXPECT_EQ(call_bridge(api, "set_small", json::Array{true, false}), Value(true));  // extra argument ignored
  EXPECT_EQ(call_bridge(api, "set_small", json::Array{}), Value(false));  // missing counts as null: leave
  EXPECT_EQ(call_bridge(api, "_hard_exit", json::Array{}), std::nullopt);
  EXPECT_EQ(call_bridge(api, "bind_window", json::Array{}), std::nullopt);
  EXPECT_EQ(call_bridge(api, "", json::Array{}), std::nullopt);
}

TEST(CallBridge, SaveAndLoadReachTheSaveFile) {
  test::TempDir dir;
  setenv("VTL_SAVE_DIR", dir.path().c_str(), 1);
  setenv("APPDATA", dir.path().c_str(), 1);
  store::settle_paths();
  Api api;

  EXPECT_EQ(call_bridge(api, "load", json::Array{}), Value(nullptr));  // no record: null, not a failure
  EXPECT_EQ(call_bridge(api, "save_game_data", json::Array{json::Object{{"max", 4}}}), Value(true));
  EXPECT_EQ(call_bridge(api, "save", json::Array{json::Object{{"max", 3}}}), Value(true));
  const std::optional<json::Document> record = call_bridge(api, "load", json::Array{});
  ASSERT_TRUE(record && record->root().is_object());
  EXPECT_EQ(*json::member(*record, "max"), Value(4));  // save never lowers the progress
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Vantorel" / "GameData.json"));
  EXPECT_EQ(call_bridge(api, "save", json::Array{}), Value(true));  // a missing argument counts as null
  unsetenv("VTL_SAVE_DIR");
  unsetenv("APPDATA");
}

}  // namespace
}  // namespace vtl
