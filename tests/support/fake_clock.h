#pragma once
// A clock that tests drive (Clock): its time moves only when the test
// moves it, and a thread sleeping on it wakes only once its time has come. A
// test then asserts which bound ended a wait, never how long the wait took.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace vtl::test {

class FakeClock final : public Clock {
 public:
  // Starts at the steady clock's present: its times then compare with those
  // that other parts read from the steady clock (when a window's close began).
  FakeClock() : now_(std::chrono::steady_clock::now()), start_(now_) {}

  time_point now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(time_point t) const override {
    std::unique_lock lock(mutex_);
    const auto asleep = asleep_.insert(t);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= t; });
    asleep_.erase(asleep);
  }

  // Moves the time on to `since_start` after the clock's start (never back),
  // and wakes the sleepers whose time has come.
  void advance_to(std::chrono::milliseconds since_start) {
    {
      const std::lock_guard lock(mutex_);
      if (start_ + since_start > now_) now_ = start_ + since_start;
    }
    changed_.notify_all();
  }

  // Waits until `n` threads sleep on the clock whose time has not come;
  // false when they do not within `bound`, which only keeps a broken test
  // from hanging.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return static_cast<std::size_t>(std::distance(asleep_.upper_bound(now_), asleep_.end())) >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  time_point now_;
  const time_point start_;
  mutable std::multiset<time_point> asleep_;  // when each sleeper wakes
};

}  // namespace vtl::test
