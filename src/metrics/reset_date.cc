/*
 * Finds the latest monthly reset at or before a given time. The time is turned into a calendar
 * date in the zone, this month's reset is computed from it, and the previous month's is taken when
 * that one is still ahead. Both directions must use the same zone, or the comparison near midnight
 * would pick the wrong month.
 */
#include "metrics/reset_date.h"

#include <time.h>

namespace vorlix::utils {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

year_month_day TimeZone::CivilDate(TimePoint t) const {
  if (local_) {
    time_t secs = floor<seconds>(t).time_since_epoch().count();
    struct tm civil;
    if (::localtime_r(&secs, &civil) != nullptr) {
      // struct tm counts years from 1900 and months from 0, unlike chrono.
      return year_month_day(std::chrono::year(civil.tm_year + 1900),
                            std::chrono::month(static_cast<unsigned>(civil.tm_mon + 1)),
                            std::chrono::day(static_cast<unsigned>(civil.tm_mday)));
    }
    // Only a year beyond the C library's range gets here: reckon it in UTC.
  }
  // Flooring, not truncating, keeps times before 1970 on the right day. For a local zone offset_
  // is zero.
  return year_month_day(floor<days>(t + offset_));
}

TimePoint TimeZone::Midnight(year_month_day date) const {
  if (local_) {
    struct tm civil = {};
    civil.tm_year = static_cast<int>(date.year()) - 1900;
    civil.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    civil.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    civil.tm_isdst = -1;  // let the zone's rules decide
    time_t secs = ::mktime(&civil);
    if (secs != static_cast<time_t>(-1)) return TimePoint(seconds(secs));
  }
  // Midnight east of UTC comes earlier: at +8 h, 2 May 00:00 is 1 May 16:00 UTC.
  return TimePoint(sys_days(date)) - offset_;
}

TimePoint getActualResetDate(int year, unsigned month, unsigned day, const TimeZone& zone) {
  const std::chrono::year y(year);
  const std::chrono::month m(month);
  const unsigned last = static_cast<unsigned>((y / m / std::chrono::last).day());
  if (last < day) {
    // The month is too short: the reset falls on the first of the next one.
    return zone.Midnight(
        month == 12
            ? year_month_day(y + std::chrono::years(1), std::chrono::January, std::chrono::day(1))
            : year_month_day(y, m + std::chrono::months(1), std::chrono::day(1)));
  }
  return zone.Midnight(year_month_day(y, m, std::chrono::day(day)));
}

TimePoint GetLastResetDate(int64_t day, TimePoint t, const TimeZone& zone) {
  if (day < 1 || day > 31) return t;
  const unsigned reset_day = static_cast<unsigned>(day);
  const year_month_day today = zone.CivilDate(t);
  const int year = static_cast<int>(today.year());
  const unsigned month = static_cast<unsigned>(today.month());
  TimePoint candidate = getActualResetDate(year, month, reset_day, zone);
  // For day 31 on 15 April the candidate is 1 May, still ahead, so the result is 31 March; exactly
  // at midnight the new reset already counts.
  if (t >= candidate) return candidate;
  // January looks back into the year before: day 15 on 10 January 2024 gives 15 December 2023.
  if (month == 1) return getActualResetDate(year - 1, 12, reset_day, zone);
  return getActualResetDate(year, month - 1, reset_day, zone);
}

}  // namespace vorlix::utils
