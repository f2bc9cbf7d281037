// The game's own pages in windows of their own, in the real engine under Xvfb
// with openbox: a page of the game's origin opened by window.open or by a
// link with target=_blank shows in a second window of the host's, with the
// bridge; closing it (the player, or its page's window.close()) flushes its
// page first and leaves the game; closing the game flushes both pages and
// ends it. (Another origin still goes to the player's browser:
// the launcher suite's AnotherOriginOpensInTheDefaultBrowserAndTheGameStays.)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "^Vantorel$";
// Each page says, when it is flushed, which page it is. A second page that
// goes hands the driver's commands back to the game's page, which says so
// with a start of its own.
constexpr char kPages[] = R"js(
window.__flushNow = () => report('flush', location.search);
const channel = new BroadcastChannel('windows');
if (location.search === '?second') {
  window.addEventListener('pagehide', () => channel.postMessage('gone'));
} else {
  channel.onmessage = () => report('start', 'again');
})js";

class PageWindows : public OnXSession<> {
 protected:
  void SetUp() override {
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(kPages));
    ASSERT_TRUE(driver_.take_report("start", 30s)) << "the page did not start";
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
    const auto window = display_->wait_window(kTitle, 10s);
    ASSERT_TRUE(window);
    game_ = *window;
  }

  // The window of the host's other than the game's; empty when there is none.
  std::string second_window() {
    for (const std::string& w : display_->windows(kTitle)) {
      if (w != game_) return w;
    }
    return {};
  }

  // Closes the second window as its page does (window.close()) or as the
  // player does (the window manager's close).
  void close_second_window(bool by_its_page) {
    if (by_its_page) {
      EXPECT_EQ(driver_.eval("setTimeout(() => window.close(), 100); return true"), "ok:true");
      return;
    }
    const std::string second = second_window();
    ASSERT_FALSE(second.empty());
    display_->close(second);
  }

  // The progress in the save file; -1 when there is no readable record.
  std::int64_t saved_max() {
    const auto record = json::parse(test::read_file(run_->save_file()));
    const json::Value* max = record ? json::member(record->root(), "max") : nullptr;
    return max != nullptr && max->is_int() ? max->as_int() : -1;
  }

  std::string game_;
};

TEST_F(PageWindows, AGamePageOpensInAWindowOfItsOwnWithTheBridge) {
  struct Case {
    const char* name;
    std::string open;  // page script that opens game.html?second
    bool page_closes;  // by window.close() in the second page; otherwise by the player
  };
  const Case cases[] = {
      {"window.open", "window.open('game.html?second'); return true", false},
      {"a _blank link",
       "const a = document.createElement('a'); a.href = 'game.html?second'; a.target = '_blank';"
       "document.body.append(a); a.click(); return true",
       false},
      {"window.open, closed by its page", "window.open('game.html?second'); return true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(driver_.eval(c.open), "ok:true");
    // The second page takes the driver's commands from its start on.
    EXPECT_EQ(driver_.take_report("start", 20s), "object ?second") << "the bridge before any page script";
    ASSERT_TRUE(driver_.take_report("load", 20s));
    EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 2; }, 10s));
    EXPECT_EQ(driver_.eval("return await vantorel.api.save({max: 5})"), "ok:true");
    EXPECT_EQ(driver_.eval("return JSON.stringify((await vantorel.api.load()).max)"), "ok:5");
    // Closed by itself: the game's window stays.
    close_second_window(c.page_closes);
    EXPECT_TRUE(
        eventually([&] { return display_->windows(kTitle) == std::vector<std::string>{game_}; }, 10s));
    EXPECT_EQ(driver_.take_report("start", 10s), "again");
    EXPECT_TRUE(run_->process().running());
    if (HasFailure()) return;
  }
}

// A second window closed by itself is flushed first, as the game's window is
// at its close: its page's __flushNow runs, and the save it hands over is on
// the disk once the window has gone; the game plays on.
TEST_F(PageWindows, ASecondWindowClosedByItselfIsFlushedFirst) {
  struct Case {
    const char* name;
    bool page_closes;  // by window.close() in the second page; otherwise by the player
    int max;
  };
  const Case cases[] = {
      {"closed by the player", false, 21},
      {"closed by its page", true, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(driver_.eval("window.open('game.html?second'); return true"), "ok:true");
    ASSERT_EQ(driver_.take_report("start", 20s), "object ?second");
    ASSERT_TRUE(driver_.take_report("load", 20s));
    ASSERT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 2; }, 10s));
    // The second page saves only in its flush, and says when that begins.
    ASSERT_EQ(driver_.eval("window.__flushNow = () => { report('flush', location.search); return "
                           "vantorel.api.save({max: " +
                           std::to_string(c.max) + "}); }; return true"),
              "ok:true");
    close_second_window(c.page_closes);
    EXPECT_EQ(driver_.take_report("flush", 10s), "?second");
    EXPECT_TRUE(
        eventually([&] { return display_->windows(kTitle) == std::vector<std::string>{game_}; }, 10s));
    // The window is off the screen at once; its page goes (and says so to the
    // game's) once the close has waited for it.
    EXPECT_EQ(driver_.take_report("start", 10s), "again");
    EXPECT_EQ(saved_max(), c.max) << "the second page's flush did not land before its window went";
    EXPECT_TRUE(run_->process().running());
    if (HasFailure()) return;
  }
}

TEST_F(PageWindows, ClosingTheGameFlushesEveryWindowAndEndsIt) {
  ASSERT_EQ(driver_.eval("window.open('game.html?second'); return true"), "ok:true");
  ASSERT_TRUE(driver_.take_report("load", 20s));
  ASSERT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 2; }, 10s));

  display_->close(game_);
  std::vector<std::string> flushed;
  for (int i = 0; i < 2; ++i) {
    if (const auto page = driver_.take_report("flush", 10s)) flushed.push_back(*page);
  }
  std::sort(flushed.begin(), flushed.end());
  EXPECT_EQ(flushed, (std::vector<std::string>{"?max=0", "?second"})) << "both pages flushed";
  EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).empty(); }, 20s));
  const test::Ending ending = run_->process().wait(30s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
}

}  // namespace
}  // namespace vtl::e2e
