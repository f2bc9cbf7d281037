#pragma once
// When a navigation elsewhere opens the player's browser, as both engines
// decide it: only for one that the player asked for (the engine tells that a
// click or a key of the player's started it), and at most one at a time. An
// engine whose host hears of each press of the player's in the window (GTK)
// opens at most one for each press; one whose host does not (WebView2, whose
// window takes the input itself) opens no other while one is on its way to
// the system. So a page's script or a frame alone never opens the browser,
// and a click whose handler asks twenty times opens it once.

namespace vtl {

class BrowserGate {
 public:
  // `hears_presses`: the host calls pressed() for every press of the
  // player's in the window.
  explicit BrowserGate(bool hears_presses) : hears_presses_(hears_presses), free_(!hears_presses) {}

  // The player pressed a button or a key in the window (or touched it).
  void pressed() {
    if (hears_presses_) free_ = true;
  }
  // A navigation elsewhere would open the browser; `asked`: the engine's word
  // that the player's input started it. Whether to open it. When the answer
  // is true the caller opens it, and calls opened() once it has handed it to
  // the system.
  bool may_open(bool asked) {
    if (!asked || !free_) return false;
    free_ = false;
    return true;
  }
  void opened() {
    if (!hears_presses_) free_ = true;
  }

 private:
  const bool hears_presses_;
  bool free_;  // whether the next asked navigation opens
};

}  // namespace vtl
