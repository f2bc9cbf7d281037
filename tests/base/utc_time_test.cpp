// The UTC stamp of file names.

#include "base/utc_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vtl {
namespace {

TEST(UtcStamp, NamesTheSecondInUtc) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sys_time<milliseconds> when;
    const char* stamp;
  };
  const Case cases[] = {
      {"the epoch", sys_days{1970y / January / 1}, "19700101T000000Z"},
      {"cut to the second, never rounded up", sys_days{2024y / May / 1} + 12h + 34min + 56s + 999ms,
       "20240501T123456Z"},
      {"a leap day's last second", sys_days{2000y / February / 29} + 23h + 59min + 59s, "20000229T235959Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utc_stamp(c.when), c.stamp);
  }
}

}  // namespace
}  // namespace vtl
