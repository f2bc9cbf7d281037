#include "host/page_keeper.h"

#include <algorithm>

namespace vtl {

using Kind = PageKeeper::Action::Kind;

PageKeeper::Actions PageKeeper::load_asked() {
  if (ended_) return {};
  watching_ = true;
  start_wait_ = StartWait::watch;
  return {{.kind = Kind::arm, .timer = Timer::start, .after = kStartShownBound}, {.kind = Kind::load}};
}

PageKeeper::Actions PageKeeper::load_shown() {
  if (ended_ || !watching_) return {};
  watching_ = false;
  retries_ = 0;
  start_wait_ = StartWait::none;
  return {{.kind = Kind::disarm, .timer = Timer::start}};
}

PageKeeper::Actions PageKeeper::load_failed() {
  if (ended_ || !watching_) return {};
  start_wait_ = StartWait::pause;
  return {
      {.kind = Kind::arm, .timer = Timer::start, .after = kStartRetryPause * (1 << std::min(retries_, 8))}};
}

PageKeeper::Actions PageKeeper::retry_or_give_up() {
  if (retries_ >= kStartRetries) return give_up(GiveUp::never_shown);
  ++retries_;
  return load_asked();
}

PageKeeper::Actions PageKeeper::process_gone() {
  if (ended_) return {};
  if (closing_) {
    // No page comes back inside a close; what it handed over is written all
    // the same.
    ended_ = true;
    return {{.kind = Kind::end_window}};
  }
  Actions actions = end_hang();
  const std::chrono::milliseconds now = now_();
  while (!crash_reloads_.empty() && now - crash_reloads_.front() >= kCrashWindow) crash_reloads_.pop_front();
  Actions next;
  if (crash_reloads_.size() >= static_cast<std::size_t>(kCrashReloads)) {
    next = give_up(GiveUp::keeps_crashing);
  } else {
    crash_reloads_.push_back(now);
    // At its first address (the same progress in the query), watched as the
    // first load was; the retries since the page last showed go on counting.
    next = load_asked();
  }
  actions.insert(actions.end(), next.begin(), next.end());
  return actions;
}

PageKeeper::Actions PageKeeper::became_unresponsive() {
  if (ended_ || closing_ || hang_ != Hang::none) return {};
  hang_ = Hang::waiting;
  hang_timed_ = true;
  ask_at_ = now_() + kHangAskAfter;
  return {{.kind = Kind::arm, .timer = Timer::hang, .after = kHangAskAfter}};
}

PageKeeper::Actions PageKeeper::unresponsive_reported() {
  if (ended_ || closing_) return {};
  const std::chrono::milliseconds now = now_();
  if (hang_ == Hang::none) {
    hang_ = Hang::waiting;
    hang_timed_ = false;
    ask_at_ = now + kHangAskAfter;
  }
  if (hang_ != Hang::waiting || now < ask_at_) return {};
  hang_ = Hang::asking;
  return {{.kind = Kind::ask}};
}

PageKeeper::Actions PageKeeper::responsive() {
  if (ended_) return {};
  return end_hang();
}

PageKeeper::Actions PageKeeper::end_hang() {
  Actions actions;
  if (hang_ == Hang::waiting && hang_timed_) actions.push_back({.kind = Kind::disarm, .timer = Timer::hang});
  if (hang_ == Hang::asking) actions.push_back({.kind = Kind::close_question});
  hang_ = Hang::none;
  return actions;
}

PageKeeper::Actions PageKeeper::answered(Answer answer) {
  if (ended_ || hang_ != Hang::asking) return {};
  if (answer == Answer::reload) {
    // Not a crash: it never counts toward kCrashReloads.
    hang_ = Hang::none;
    return {{.kind = Kind::reload}};
  }
  hang_ = Hang::waiting;
  ask_at_ = now_() + kHangAskAfter;
  if (!hang_timed_) return {};
  return {{.kind = Kind::arm, .timer = Timer::hang, .after = kHangAskAfter}};
}

PageKeeper::Actions PageKeeper::timer_fired(Timer timer, bool loading) {
  if (ended_) return {};
  if (timer == Timer::hang) {
    if (closing_ || hang_ != Hang::waiting || !hang_timed_) return {};
    hang_ = Hang::asking;
    return {{.kind = Kind::ask}};
  }
  const StartWait waited = start_wait_;
  start_wait_ = StartWait::none;
  if (!watching_ || waited == StartWait::none) return {};
  if (waited == StartWait::pause && loading) {
    // A load already under way (one that took the dropped one's place) gets
    // the watch of its own.
    start_wait_ = StartWait::watch;
    return {{.kind = Kind::arm, .timer = Timer::start, .after = kStartShownBound}};
  }
  return retry_or_give_up();  // after the pause, or in the place of a load that hangs
}

PageKeeper::Actions PageKeeper::close_begun() {
  if (closing_) return {};
  closing_ = true;
  if (ended_) return {};
  return end_hang();
}

PageKeeper::Actions PageKeeper::give_up(GiveUp why) {
  ended_ = true;
  return {{.kind = Kind::give_up, .why = why}};
}

}  // namespace vtl
