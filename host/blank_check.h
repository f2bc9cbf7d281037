#pragma once
// Whether a renderer shows nothing, judged from evidence alone: the page's
// own frame clock runs (its web process produces frames) while the window
// has drawn none of them. Time counts only while the page reports frames and
// the window is on the screen, so a page that is slow, busy or starved on a
// loaded machine is never taken for a blank renderer; and a verdict of blank
// comes only after a second look, on a fresh draw of the window. The rules
// alone, with the page's own clock as their time: no GTK, no timers (the
// watch of first_paint_gtk.h feeds it).

#include <chrono>
#include <cstdint>
#include <optional>

namespace vtl {

class BlankCheck {
 public:
  using Ms = std::chrono::milliseconds;
  // Frames without a single one drawn for this long: have a second look.
  static constexpr Ms kBound{6000};
  // And for this long more after the second look's fresh draw: blank.
  static constexpr Ms kConfirmBound{1500};
  // A report's time beyond this since the last one is not counted: its
  // process was stopped or starved, and ran only for a part of it.
  static constexpr Ms kReportGap{500};

  enum class Verdict {
    watching,    // nothing to say yet
    look_again,  // the bound has passed: draw the window afresh and look
    blank,       // the frames never reached the window
  };

  // A report from the page: `frames` animation frames ran since its last
  // report, the last at `at` on the page's clock; whether the window is on
  // the screen (mapped, not minimised) now. A report without frames, or
  // made while the window is off the screen, counts no time.
  Verdict frames(std::uint64_t frames, Ms at, bool on_screen);

  // The time counted so far, towards the bound in force.
  Ms counted() const { return counted_; }
  bool confirming() const { return confirming_; }

 private:
  std::optional<Ms> last_;
  Ms counted_{0};
  bool confirming_ = false;
  bool blank_ = false;
};

}  // namespace vtl
