#pragma once
// A moment in UTC, to the second (cut, never rounded up), as file names hold
// it and as people read it.

#include <chrono>
#include <string>

namespace vtl {

// "20240501T123456Z": sorts as it reads, and holds no character that a file
// system refuses.
std::string utc_stamp(std::chrono::sys_seconds when);
// "2024-05-01 12:34:56 UTC".
std::string utc_text(std::chrono::sys_seconds when);

template <class Duration>
std::string utc_stamp(std::chrono::sys_time<Duration> when) {
  return utc_stamp(std::chrono::floor<std::chrono::seconds>(when));
}
template <class Duration>
std::string utc_text(std::chrono::sys_time<Duration> when) {
  return utc_text(std::chrono::floor<std::chrono::seconds>(when));
}

}  // namespace vtl
