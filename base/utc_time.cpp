#include "base/utc_time.h"

#include <cstdio>

namespace vtl {

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto t = floor<seconds>(when);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return text;
}

}  // namespace vtl
