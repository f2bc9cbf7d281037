#pragma once
// The few sums every bench that prints ratios makes of its rounds.

#include <algorithm>
#include <chrono>
#include <vector>

namespace vtl::bench {

// The median of `v`; 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// a / b; 0 when b is none.
inline double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

// Milliseconds since the epoch, to set beside a page's own clock
// (performance.timeOrigin).
inline double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vtl::bench
