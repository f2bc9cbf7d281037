#pragma once
// The time that bounds count on, behind one small seam: the steady clock in the
// program, and in tests a clock they drive, so that a test tells which bound
// ended a wait instead of measuring how long the wait took.

#include <chrono>
#include <thread>

namespace vtl {

class Clock {
 public:
  // The steady clock's time points, so that they compare with the times that
  // other parts (the window's close) read from it.
  using time_point = std::chrono::steady_clock::time_point;

  // Any thread; never waits.
  virtual time_point now() const = 0;
  // Returns once now() has reached `t`: at once when it has. Any thread.
  virtual void sleep_until(time_point t) const = 0;

 protected:
  ~Clock() = default;  // never deleted through the seam
};

// The steady clock itself.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point t) const override { std::this_thread::sleep_until(t); }
};

// The program's clock: stateless, so one object serves every thread for the
// life of the process.
inline const Clock& real_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace vtl
