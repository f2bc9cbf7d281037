// A page that keeps its web process busy (a long script, a slow machine
// loading a big game) is not a crash: the real launcher under Xvfb with
// openbox leaves it to run, and asks the player, Wait or Reload, only once it
// has not answered for a long while.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "^Vantorel$";

class BusyPage : public OnXSession<> {
 protected:
  std::string start_game() {
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page());
    EXPECT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
    const auto window = display_->wait_window(kTitle, 10s);
    EXPECT_TRUE(window.has_value()) << "no window";
    return window.value_or("");
  }

  // Keeps the page's web process busy for `seconds` (forever when negative),
  // starting once this command has been answered.
  void keep_busy(int seconds) {
    const std::string until = seconds < 0 ? "Infinity" : "Date.now() + " + std::to_string(seconds * 1000);
    EXPECT_EQ(driver_.eval("setTimeout(() => { const end = " + until +
                           "; while (Date.now() < end) {} }, 100); return 'busy'"),
              "ok:busy");
  }

  // Waits for `done`, pressing a key now and then as a player would: the
  // engine notices a process that does not answer by what it sends it.
  bool while_playing(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          display_->key("space");
          return done();
        },
        timeout);
  }

  bool asked() const { return display_->windows(kTitle).size() == 2; }
};

// Busy for several seconds, well past the engine's notice of it: the page
// goes on as it was, never loaded again, and no one is asked.
TEST_F(BusyPage, AShortHangCostsNothing) {
  start_game();
  EXPECT_EQ(driver_.eval("window.__state = 'kept'; return 'set'"), "ok:set");
  keep_busy(10);
  const auto busy_until = std::chrono::steady_clock::now() + 12s;
  bool ever_asked = false;
  while_playing(
      [&] {
        ever_asked = ever_asked || asked();
        return std::chrono::steady_clock::now() >= busy_until;
      },
      30s);
  EXPECT_EQ(driver_.eval("return window.__state", 30s), "ok:kept");
  EXPECT_FALSE(ever_asked);
  EXPECT_EQ(driver_.take_report("load", 0s), std::nullopt) << "the page was loaded again";
  EXPECT_TRUE(run_->process().running());
}

// Busy for long: the player is asked. A page that then answers takes the
// question away by itself and goes on as it was; one that never does is
// loaded again when the player chooses Reload, and the game goes on.
TEST_F(BusyPage, ALongHangAsksAndReloadsOnlyWhenThePlayerSaysSo) {
  const std::string window = start_game();
  EXPECT_EQ(driver_.eval("window.__state = 'kept'; return 'set'"), "ok:set");
  keep_busy(50);
  EXPECT_TRUE(while_playing([&] { return asked(); }, 90s)) << "never asked";
  display_->screenshot(artifacts("ALongHangAsks") / "asked.png");
  EXPECT_TRUE(while_playing([&] { return !asked(); }, 90s)) << "the question stayed after the page answered";
  EXPECT_EQ(driver_.eval("return window.__state", 30s), "ok:kept");
  EXPECT_EQ(driver_.take_report("load", 0s), std::nullopt) << "the page was loaded again";

  keep_busy(-1);
  ASSERT_TRUE(while_playing([&] { return asked(); }, 90s)) << "never asked";
  const auto question = display_->windows(kTitle);
  for (const std::string& w : question) {
    if (w != window) display_->x("xdotool windowactivate --sync " + w + " key alt+r");
  }
  EXPECT_TRUE(driver_.take_report("load", 30s)) << "not loaded again after Reload";
  EXPECT_EQ(driver_.eval("return String(window.__state)"), "ok:undefined");
  EXPECT_EQ(driver_.eval("return await vantorel.api.save({max: 2})"), "ok:true")
      << "no bridge after the reload";
  EXPECT_TRUE(run_->process().running());
  EXPECT_EQ(display_->windows(kTitle).size(), 1u);
}

}  // namespace
}  // namespace vtl::e2e
