// Keeping the page alive (host/page_keeper.h) over a clock that the tests move:
// the watched start and its retries, crash reloads within and beyond their
// minute, the hang question, and the close.

#include "host/page_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <vector>

namespace vtl {

// For the failures' messages.
void PrintTo(const PageKeeper::Action& a, std::ostream* os) {
  using Kind = PageKeeper::Action::Kind;
  static constexpr const char* kinds[] = {"load",           "arm",    "disarm",  "ask",
                                          "close_question", "reload", "give_up", "end_window"};
  *os << kinds[static_cast<int>(a.kind)];
  if (a.kind == Kind::arm || a.kind == Kind::disarm)
    *os << (a.timer == PageKeeper::Timer::start ? " start" : " hang");
  if (a.kind == Kind::arm) *os << " " << a.after.count() << "ms";
  if (a.kind == Kind::give_up)
    *os << (a.why == PageKeeper::GiveUp::never_shown ? " never_shown" : " keeps_crashing");
}

namespace {

using namespace std::chrono_literals;
using Action = PageKeeper::Action;
using Actions = PageKeeper::Actions;
using Kind = Action::Kind;
using Timer = PageKeeper::Timer;
using Answer = PageKeeper::Answer;
using GiveUp = PageKeeper::GiveUp;

const Action kLoad{.kind = Kind::load};
const Action kAsk{.kind = Kind::ask};
const Action kCloseQuestion{.kind = Kind::close_question};
const Action kReload{.kind = Kind::reload};
const Action kEndWindow{.kind = Kind::end_window};
const Action kDisarmStart{.kind = Kind::disarm, .timer = Timer::start};
const Action kDisarmHang{.kind = Kind::disarm, .timer = Timer::hang};
const Action kArmHang{.kind = Kind::arm, .timer = Timer::hang, .after = PageKeeper::kHangAskAfter};
Action arm_start(std::chrono::milliseconds after) {
  return {.kind = Kind::arm, .timer = Timer::start, .after = after};
}
Action give_up(GiveUp why) {
  return {.kind = Kind::give_up, .why = why};
}
// A watched load: its watchdog, then the load.
const Actions kWatchedLoad{arm_start(PageKeeper::kStartShownBound), kLoad};

class PageKeeperTest : public ::testing::Test {
 protected:
  // The window's first load, already shown.
  void start_shown() {
    ASSERT_EQ(keeper_.load_asked(), kWatchedLoad);
    ASSERT_EQ(keeper_.load_shown(), Actions{kDisarmStart});
  }
  // Everything answers nothing: the keeper has ended.
  void expect_ended() {
    EXPECT_EQ(keeper_.load_asked(), Actions{});
    EXPECT_EQ(keeper_.load_failed(), Actions{});
    EXPECT_EQ(keeper_.process_gone(), Actions{});
    EXPECT_EQ(keeper_.became_unresponsive(), Actions{});
    EXPECT_EQ(keeper_.unresponsive_reported(), Actions{});
    EXPECT_EQ(keeper_.timer_fired(Timer::start), Actions{});
    EXPECT_EQ(keeper_.timer_fired(Timer::hang), Actions{});
  }

  std::chrono::milliseconds now_{1'000'000};
  PageKeeper keeper_{[this] { return now_; }};
};

// Each load that the engine drops (it fails, or hangs past the watchdog) is
// made again after a pause that doubles from a quarter of a second (a load
// that hangs is replaced at once), five times; what becomes of the fifth
// retry tells the player that the page was never shown.
TEST_F(PageKeeperTest, RetriesPauseLongerEachTimeAndGiveUpAfterFive) {
  struct Case {
    const char* name;
    bool fails;  // else it hangs until its watchdog fires
  };
  for (const Case& c : {Case{"failed loads", true}, Case{"loads never shown", false}}) {
    SCOPED_TRACE(c.name);
    now_ = 0ms;
    keeper_ = PageKeeper([this] { return now_; });
    ASSERT_EQ(keeper_.load_asked(), kWatchedLoad);
    const std::chrono::milliseconds pauses[] = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms};
    for (int retry = 0; retry <= PageKeeper::kStartRetries; ++retry) {
      SCOPED_TRACE(retry);
      if (c.fails) {
        EXPECT_EQ(keeper_.load_failed(), Actions{arm_start(pauses[retry])});
      }
      const Actions next = keeper_.timer_fired(Timer::start);
      if (retry < PageKeeper::kStartRetries) {
        EXPECT_EQ(next, kWatchedLoad);
        EXPECT_TRUE(keeper_.watching_load());
      } else {
        EXPECT_EQ(next, Actions{give_up(GiveUp::never_shown)});
      }
    }
    expect_ended();
  }
}

// The page shown ends the watch and its count: a failure after it is none of
// the keeper's business, and the next watched load has its five retries anew.
TEST_F(PageKeeperTest, ThePageShownEndsTheWatchAndItsCount) {
  ASSERT_EQ(keeper_.load_asked(), kWatchedLoad);
  for (int retry = 0; retry < PageKeeper::kStartRetries - 1; ++retry) {
    keeper_.load_failed();
    ASSERT_EQ(keeper_.timer_fired(Timer::start), kWatchedLoad);
  }
  EXPECT_EQ(keeper_.load_shown(), Actions{kDisarmStart});
  EXPECT_FALSE(keeper_.watching_load());
  EXPECT_EQ(keeper_.load_failed(), Actions{});
  EXPECT_EQ(keeper_.load_shown(), Actions{});
  EXPECT_EQ(keeper_.timer_fired(Timer::start), Actions{}) << "a late timer";

  ASSERT_EQ(keeper_.process_gone(), kWatchedLoad);
  for (int retry = 0; retry < PageKeeper::kStartRetries; ++retry) {
    EXPECT_EQ(keeper_.load_failed(), Actions{arm_start(PageKeeper::kStartRetryPause * (1 << retry))});
    EXPECT_EQ(keeper_.timer_fired(Timer::start), kWatchedLoad);
  }
}

// A pause that ends while the engine is loading (a load that took the dropped
// one's place) watches that load instead of making another, and counts no
// retry; that load hanging past its watchdog is replaced.
TEST_F(PageKeeperTest, APauseEndingOnALoadUnderWayWatchesIt) {
  ASSERT_EQ(keeper_.load_asked(), kWatchedLoad);
  keeper_.load_failed();
  EXPECT_EQ(keeper_.timer_fired(Timer::start, /*loading=*/true),
            Actions{arm_start(PageKeeper::kStartShownBound)});
  EXPECT_EQ(keeper_.timer_fired(Timer::start, /*loading=*/true), kWatchedLoad) << "a watchdog is no pause";
  EXPECT_EQ(keeper_.load_failed(), Actions{arm_start(500ms)}) << "one retry counted, not two";
}

// A page whose process ends is loaded again, watched, twice within any
// minute; a third end within the minute tells the player instead, and the
// keeper has ended.
TEST_F(PageKeeperTest, CrashReloadsWithinAndBeyondTheMinute) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> ends;  // after the start
    bool last_reloads;
  };
  const Case cases[] = {
      {"a third within the minute", {1s, 2s, 60s}, false},
      {"the first leaves the minute before the third", {1s, 2s, 61s}, true},
      {"one a half-minute, on and on", {30s, 60s, 90s, 120s, 150s, 180s}, true},
      {"one long before, then three close together", {1s, 100s, 101s, 102s}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::milliseconds start = now_ = 0ms;
    keeper_ = PageKeeper([this] { return now_; });
    start_shown();
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      now_ = start + c.ends[i];
      const Actions actions = keeper_.process_gone();
      if (i + 1 < c.ends.size() || c.last_reloads) {
        EXPECT_EQ(actions, kWatchedLoad) << "end " << i;
        keeper_.load_shown();
      } else {
        EXPECT_EQ(actions, Actions{give_up(GiveUp::keeps_crashing)});
      }
    }
    if (!c.last_reloads) expect_ended();
  }
}

// While the window closes, a page whose process ends never comes back: the
// window goes, and no one is told; and no one is asked about a hang.
TEST_F(PageKeeperTest, DuringACloseNothingComesBackAndNoOneIsAsked) {
  start_shown();
  EXPECT_EQ(keeper_.became_unresponsive(), Actions{kArmHang});
  EXPECT_EQ(keeper_.close_begun(), Actions{kDisarmHang});
  EXPECT_EQ(keeper_.close_begun(), Actions{}) << "told twice";
  EXPECT_TRUE(keeper_.closing());
  EXPECT_EQ(keeper_.timer_fired(Timer::hang), Actions{});
  now_ += PageKeeper::kHangAskAfter;
  EXPECT_EQ(keeper_.became_unresponsive(), Actions{});
  EXPECT_EQ(keeper_.unresponsive_reported(), Actions{});
  EXPECT_EQ(keeper_.process_gone(), Actions{kEndWindow});
  expect_ended();
}

// The question that is out when the close begins is taken away, and the
// player's Reload that comes after it reloads nothing.
TEST_F(PageKeeperTest, ACloseTakesTheQuestionAway) {
  start_shown();
  keeper_.became_unresponsive();
  ASSERT_EQ(keeper_.timer_fired(Timer::hang), Actions{kAsk});
  EXPECT_EQ(keeper_.close_begun(), Actions{kCloseQuestion});
  EXPECT_FALSE(keeper_.asking());
  EXPECT_EQ(keeper_.answered(Answer::reload), Actions{});
}

// An engine that says once that the page stopped answering: the keeper's
// timer asks after 30 s; Wait asks again 30 s later; Reload reloads. An
// engine that reports the hang again and again: the first report at or past
// 30 s asks; Wait asks again at a report 30 s after the answer.
TEST_F(PageKeeperTest, TheHangQuestionComesLateAndAgainAfterWait) {
  {
    SCOPED_TRACE("told once, timed by the keeper");
    start_shown();
    EXPECT_EQ(keeper_.became_unresponsive(), Actions{kArmHang});
    EXPECT_EQ(keeper_.became_unresponsive(), Actions{}) << "one hang, one timer";
    EXPECT_EQ(keeper_.timer_fired(Timer::hang), Actions{kAsk});
    EXPECT_TRUE(keeper_.asking());
    EXPECT_EQ(keeper_.answered(Answer::wait), Actions{kArmHang});
    EXPECT_FALSE(keeper_.asking());
    EXPECT_EQ(keeper_.timer_fired(Timer::hang), Actions{kAsk});
    EXPECT_EQ(keeper_.answered(Answer::reload), Actions{kReload});
    EXPECT_EQ(keeper_.answered(Answer::reload), Actions{}) << "answered twice";
    EXPECT_EQ(keeper_.timer_fired(Timer::hang), Actions{}) << "a late timer";
  }
  {
    SCOPED_TRACE("reported again and again");
    keeper_ = PageKeeper([this] { return now_; });
    start_shown();
    const auto began = now_;
    for (std::chrono::milliseconds at : {0ms, 5000ms, 29'999ms}) {
      now_ = began + at;
      EXPECT_EQ(keeper_.unresponsive_reported(), Actions{}) << at.count();
    }
    now_ = began + PageKeeper::kHangAskAfter;
    EXPECT_EQ(keeper_.unresponsive_reported(), Actions{kAsk});
    EXPECT_EQ(keeper_.unresponsive_reported(), Actions{}) << "asked while asking";
    now_ += 2s;
    EXPECT_EQ(keeper_.answered(Answer::wait), Actions{}) << "no timer for such an engine";
    const auto waited = now_;
    now_ = waited + PageKeeper::kHangAskAfter - 1ms;
    EXPECT_EQ(keeper_.unresponsive_reported(), Actions{});
    now_ = waited + PageKeeper::kHangAskAfter;
    EXPECT_EQ(keeper_.unresponsive_reported(), Actions{kAsk});
    EXPECT_EQ(keeper_.answered(Answer::reload), Actions{kReload});
  }
}

// The page answering ends the hang: the question is taken away (an answer
// that comes after it changes nothing), the keeper's timer is cancelled, and
// the next hang waits its whole while again.
TEST_F(PageKeeperTest, ThePageAnsweringEndsTheHang) {
  start_shown();
  keeper_.became_unresponsive();
  EXPECT_EQ(keeper_.responsive(), Actions{kDisarmHang});
  EXPECT_EQ(keeper_.responsive(), Actions{});
  keeper_.became_unresponsive();
  ASSERT_EQ(keeper_.timer_fired(Timer::hang), Actions{kAsk});
  EXPECT_EQ(keeper_.responsive(), Actions{kCloseQuestion});
  EXPECT_FALSE(keeper_.asking());
  EXPECT_EQ(keeper_.answered(Answer::reload), Actions{});

  // Reported: a short hang never asks, and the next counts from its own start.
  const auto began = now_;
  keeper_.unresponsive_reported();
  now_ = began + PageKeeper::kHangAskAfter - 1s;
  EXPECT_EQ(keeper_.responsive(), Actions{});
  EXPECT_EQ(keeper_.unresponsive_reported(), Actions{});
  now_ = began + PageKeeper::kHangAskAfter + 1s;
  EXPECT_EQ(keeper_.unresponsive_reported(), Actions{});
}

// The page's process ending while the question is out takes it away before
// the page comes back.
TEST_F(PageKeeperTest, AnEndWhileAskingTakesTheQuestionAway) {
  start_shown();
  keeper_.became_unresponsive();
  ASSERT_EQ(keeper_.timer_fired(Timer::hang), Actions{kAsk});
  EXPECT_EQ(keeper_.process_gone(),
            (Actions{kCloseQuestion, arm_start(PageKeeper::kStartShownBound), kLoad}));
  EXPECT_EQ(keeper_.answered(Answer::reload), Actions{});
}

// Reloads for hangs are the player's: however many, they never count toward
// the crashes' limit, nor hide one.
TEST_F(PageKeeperTest, HangReloadsNeverCountAsCrashes) {
  const auto hang_reload = [&] {
    keeper_.became_unresponsive();
    ASSERT_EQ(keeper_.timer_fired(Timer::hang), Actions{kAsk});
    ASSERT_EQ(keeper_.answered(Answer::reload), Actions{kReload});
    // The engine loads the page anew; as WebView2 does, watched.
    ASSERT_EQ(keeper_.load_asked(), kWatchedLoad);
    ASSERT_EQ(keeper_.load_shown(), Actions{kDisarmStart});
  };
  start_shown();
  ASSERT_EQ(keeper_.process_gone(), kWatchedLoad);
  keeper_.load_shown();
  for (int i = 0; i < 5; ++i) hang_reload();
  EXPECT_EQ(keeper_.process_gone(), kWatchedLoad) << "the second crash";
  keeper_.load_shown();
  hang_reload();
  EXPECT_EQ(keeper_.process_gone(), Actions{give_up(GiveUp::keeps_crashing)}) << "the third crash";
}

}  // namespace
}  // namespace vtl
