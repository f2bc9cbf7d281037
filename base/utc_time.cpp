/*
 * Splits a moment into its calendar day and time of day, then prints both through one of two fixed
 * formats.
 */
#include "base/utc_time.h"

#include <cstdio>

namespace vtl {
namespace {

// `format` takes the year, month, day, hours, minutes and seconds, in order.
std::string utc_form(std::chrono::sys_seconds when, const char* format) {
  using namespace std::chrono;
  // Rounding down keeps times before 1970 right: -1 s falls on day -1, leaving 86399 s, 23:59:59.
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss hms{when - day};
  char text[64];
  // The casts must match the %d, %u and %ld of both formats.
  std::snprintf(text, sizeof text, format, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return text;
}

}  // namespace

std::string utc_stamp(std::chrono::sys_seconds when) {
  return utc_form(when, "%04d%02u%02uT%02ld%02ld%02ldZ");
}

std::string utc_text(std::chrono::sys_seconds when) {
  return utc_form(when, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC");
}

}  // namespace vtl
