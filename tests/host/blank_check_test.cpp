// The rules of the blank-window check over the page's own clock: only time
// in which the page produced frames, with the window on the screen, counts;
// a gap in the reports counts for little; the verdict comes after a second
// look.

#include "host/blank_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtl {
namespace {

using Verdict = BlankCheck::Verdict;
using Ms = BlankCheck::Ms;

struct Report {
  std::uint64_t frames;
  long long at;  // ms on the page's clock
  bool on_screen = true;
};

// Reports every `step` ms from `from` to `to` (inclusive of neither end's
// overshoot), each with `frames`.
std::vector<Report> steady(long long from, long long to, long long step, std::uint64_t frames = 15,
                           bool on_screen = true) {
  std::vector<Report> reports;
  for (long long at = from; at <= to; at += step) reports.push_back({frames, at, on_screen});
  return reports;
}

std::vector<Report> operator+(std::vector<Report> a, const std::vector<Report>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BlankCheck, CountsOnlyTheTimeThePageProducedFramesOnTheScreen) {
  const long long bound = BlankCheck::kBound.count();
  const long long confirm = BlankCheck::kConfirmBound.count();
  struct Case {
    const char* name;
    std::vector<Report> reports;
    Verdict last;       // the verdict of the last report
    bool looked_again;  // whether a look_again came on the way
  };
  const Case cases[] = {
      {"frames all along: a second look, then blank", steady(0, bound + confirm + 250, 250), Verdict::blank,
       true},
      {"the bound alone is no verdict", steady(0, bound, 250), Verdict::look_again, true},
      {"just short of the bound", steady(0, bound - 250, 250), Verdict::watching, false},
      // A starved process sends a report now and then: each gap counts for
      // kReportGap, so twenty seconds of its clock are not six of frames.
      {"a starved page", steady(0, 20000, 2000), Verdict::watching, false},
      {"no frames: a page that does not animate", steady(0, 30000, 250, 0), Verdict::watching, false},
      {"off the screen", steady(0, 30000, 250, 15, false), Verdict::watching, false},
      {"off the screen for most of it",
       steady(0, 20000, 250, 15, false) + steady(20250, 20250 + bound - 500, 250), Verdict::watching, false},
      // A reload's clock starts again: the report that goes back counts
      // nothing, and the time counted before stays counted.
      {"a reload", steady(5000, 5000 + bound - 1000, 250) + steady(100, 1100, 250), Verdict::look_again,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlankCheck check;
    Verdict verdict = Verdict::watching;
    bool looked_again = false;
    for (const Report& r : c.reports) {
      verdict = check.frames(r.frames, Ms(r.at), r.on_screen);
      looked_again = looked_again || verdict == Verdict::look_again;
      if (verdict == Verdict::blank) break;
    }
    EXPECT_EQ(verdict, c.last);
    EXPECT_EQ(looked_again, c.looked_again);
  }
}

TEST(BlankCheck, TheSecondLookCountsAfreshAndTheVerdictStays) {
  BlankCheck check;
  long long at = 0;
  Verdict verdict = Verdict::watching;
  while (verdict != Verdict::look_again) verdict = check.frames(10, Ms(at += 250), true);
  EXPECT_TRUE(check.confirming());
  EXPECT_EQ(check.counted(), Ms(0));
  // Off the screen after the look: no time towards the verdict.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(check.frames(10, Ms(at += 250), false), Verdict::watching);
  while (verdict != Verdict::blank) verdict = check.frames(10, Ms(at += 250), true);
  EXPECT_EQ(check.frames(0, Ms(at += 250), false), Verdict::blank) << "once blank, blank";
}

}  // namespace
}  // namespace vtl
