/*
 * Formats a time as an HTTP date in GMT, floored to whole seconds, using the chrono calendar types
 * to split it into date, weekday and time of day.
 */
#include "internal/base/timefmt.h"

#include <cstdio>

namespace pelorin::base {

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  // The time of day is the whole seconds since that day's midnight.
  const hh_mm_ss hms{secs - day};
  // c_encoding counts Sunday as 0, which matches the order of kDays.
  const weekday wd{day};
  // A four-digit year gives 29 characters plus the NUL, well within 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  return buf;
}

}  // namespace pelorin::base
