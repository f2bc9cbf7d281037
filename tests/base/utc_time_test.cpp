// The UTC stamp of file names.

#include "base/utc_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vtl {
namespace {

// Both functions get the same instant, so the stamp and the readable text have to cut the
// milliseconds alike: 12:34:56.999 is still second 56 in each.
TEST(UtcTime, NamesTheSecondInUtc) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sys_time<milliseconds> when;
    const char* stamp;
    const char* text;
  };
  // Each time is summed from a calendar day and durations, which convert to milliseconds without
  // loss.
  const Case cases[] = {
      {"the epoch", sys_days{1970y / January / 1}, "19700101T000000Z", "1970-01-01 00:00:00 UTC"},
      {"cut to the second, never rounded up", sys_days{2024y / May / 1} + 12h + 34min + 56s + 999ms,
       "20240501T123456Z", "2024-05-01 12:34:56 UTC"},
      {"a leap day's last second", sys_days{2000y / February / 29} + 23h + 59min + 59s, "20000229T235959Z",
       "2000-02-29 23:59:59 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utc_stamp(c.when), c.stamp);
    EXPECT_EQ(utc_text(c.when), c.text);
  }
}

}  // namespace
}  // namespace vtl
