#pragma once
// A moment as file names hold it.

#include <chrono>
#include <string>

namespace vtl {

// "20240501T123456Z": `when` in UTC, to the second (cut, never rounded up).
// Sorts as it reads, and holds no character that a file system refuses.
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace vtl
