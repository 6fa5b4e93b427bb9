// The monthly reset date of the traffic totals: the most recent midnight of
// the configured day of the month, where a day the month lacks (the 31st in
// April, the 30th in February) falls on the first of the following month.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorlix::utils {

using TimePoint = std::chrono::system_clock::time_point;

// The zone civil dates are reckoned in: the host's local zone as the C
// library sees it (TZ, /etc/localtime), or a fixed offset from UTC.
class TimeZone {
 public:
  static TimeZone Local() { return TimeZone(true, std::chrono::seconds(0)); }
  static TimeZone FixedOffset(std::chrono::seconds east_of_utc) {
    return TimeZone(false, east_of_utc);
  }

  // The calendar date of `t` in this zone.
  std::chrono::year_month_day CivilDate(TimePoint t) const;
  // 00:00:00 of `date` in this zone. Where the local zone skips that instant
  // (a clock change at midnight), the C library's normalised time.
  TimePoint Midnight(std::chrono::year_month_day date) const;

 private:
  TimeZone(bool local, std::chrono::seconds offset) : local_(local), offset_(offset) {}
  bool local_;
  std::chrono::seconds offset_;
};

// The last reset at or before `t` for reset day `day`; `t` itself when the
// day is outside 1..31.
TimePoint GetLastResetDate(int64_t day, TimePoint t, const TimeZone& zone = TimeZone::Local());

// Midnight of year-month-day in `zone`, or of the first of the next month
// when the month has fewer than `day` days. `month` is 1..12, `day` 1..31.
TimePoint getActualResetDate(int year, unsigned month, unsigned day, const TimeZone& zone);

}  // namespace vorlix::utils
