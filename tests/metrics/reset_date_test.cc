/*
 * Runs tables of day, instant and zone through the reset date functions and compares the results
 * as text down to the nanosecond. The same helper builds the inputs and the expected instants, and
 * a second one prints both sides, so a failure shows readable dates. The two tables use fixed
 * offsets and don't depend on the machine's zone. The daylight saving test sets TZ instead, which
 * is state of the whole process and has to be put back afterwards.
 */
#include "metrics/reset_date.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>

#include "metrics/test_support.h"

namespace vorlix::utils {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return TimePoint(sys_days(year(y) / month(m) / day(d))) + hours(hh) + minutes(mm);
}

// Rounds down with floor instead of truncating, so an instant before 1970 would still get its own
// day and a time of day that isn't negative. Nine fraction digits make 1 ns before midnight show
// as 23:59:59.999999999.
std::string text(TimePoint t) {
  const auto day_start = floor<days>(t);
  const year_month_day date(day_start);
  const hh_mm_ss<nanoseconds> time(t - day_start);
  char out[64];
  std::snprintf(
      out, sizeof(out), "%04d-%02u-%02uT%02ld:%02ld:%02ld.%09ldZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
      static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
  return out;
}

// TZ for the life of the object, with the C library told about each change.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() {
    // The old value has to be back before tzset runs. Left to the member's own destruction it
    // would return too late, and the C library would keep the test's zone.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end it early, and built in place because ScopedEnv can't
  // be copied.
  std::optional<monitoring::ScopedEnv> env_;
};

TEST(GetLastResetDateTest, Table) {
  const TimeZone kUtc = TimeZone::FixedOffset(0s);
  // April 1 begins at 00:00 +05:30, which is 18:30 UTC on March 31; the India case below expects
  // that instant.
  const TimeZone kIndia = TimeZone::FixedOffset(5h + 30min);
  const struct {
    const char* name;
    int64_t day;
    TimePoint t;
    TimeZone zone;
    TimePoint want;
  } cases[] = {
      {"day 1 in mid-March", 1, utc(2024, 3, 15, 10), kUtc, utc(2024, 3, 1)},
      {"day 20 not reached yet: February's", 20, utc(2024, 3, 15, 10), kUtc, utc(2024, 2, 20)},
      {"day 31: February has none, March 1", 31, utc(2024, 3, 15, 10), kUtc, utc(2024, 3, 1)},
      {"day 31 in January: December's", 31, utc(2024, 1, 10, 8), kUtc, utc(2023, 12, 31)},
      {"day 29 in a common-year March", 29, utc(2023, 3, 15), kUtc, utc(2023, 3, 1)},
      {"day 29 in a leap-year March", 29, utc(2024, 3, 15), kUtc, utc(2024, 2, 29)},
      {"day 31 in May: April has none", 31, utc(2024, 5, 15), kUtc, utc(2024, 5, 1)},
      {"exactly at the reset", 15, utc(2024, 3, 15), kUtc, utc(2024, 3, 15)},
      {"a nanosecond before it", 15, utc(2024, 3, 15) - 1ns, kUtc, utc(2024, 2, 15)},
      {"day 15 on the 15th, later that day", 15, utc(2024, 3, 15, 23, 59), kUtc, utc(2024, 3, 15)},
      // 2024-03-31 20:00 UTC is already April 1 in India.
      {"the zone's date counts", 1, utc(2024, 3, 31, 20), kIndia, utc(2024, 3, 31, 18, 30)},
      {"same instant in UTC", 1, utc(2024, 3, 31, 20), kUtc, utc(2024, 3, 1)},
      {"day 0 keeps the time", 0, utc(2024, 3, 15, 10), kUtc, utc(2024, 3, 15, 10)},
      {"day 32 keeps the time", 32, utc(2024, 3, 15, 10), kUtc, utc(2024, 3, 15, 10)},
      {"negative day keeps the time", -1, utc(2024, 3, 15, 10), kUtc, utc(2024, 3, 15, 10)},
      // Not cut down to 32 bits, where it would read as day 1.
      {"day 2^32+1 keeps the time", (int64_t{1} << 32) + 1, utc(2024, 3, 15, 10), kUtc,
       utc(2024, 3, 15, 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(GetLastResetDate(c.day, c.t, c.zone)), text(c.want)) << c.name;
  }
}

// The surplus days are not carried along: 31 February 2023 gives March 1, not March 3.
TEST(GetActualResetDateTest, ShortMonthsRollToTheFirstOfTheNext) {
  const TimeZone kUtc = TimeZone::FixedOffset(0s);
  const struct {
    int year;
    unsigned month;
    unsigned day;
    TimePoint want;
  } cases[] = {
      {2024, 2, 29, utc(2024, 2, 29)},   {2023, 2, 29, utc(2023, 3, 1)},
      {2023, 2, 31, utc(2023, 3, 1)},    {2024, 4, 31, utc(2024, 5, 1)},
      {2024, 12, 31, utc(2024, 12, 31)}, {2024, 1, 1, utc(2024, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(getActualResetDate(c.year, c.month, c.day, kUtc)), text(c.want))
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(GetLastResetDateTest, LocalZoneFollowsDaylightSavingRules) {
  // US Eastern rules written out, so no zone database is needed.
  ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  // Asked for after TZ is set, and tz outlives the last use of local.
  const TimeZone local = TimeZone::Local();
  // Midnight before the spring change is standard time (UTC-5) ...
  EXPECT_EQ(text(GetLastResetDate(10, utc(2024, 3, 10, 16), local)), text(utc(2024, 3, 10, 5)));
  // ... after it daylight time (UTC-4).
  EXPECT_EQ(text(GetLastResetDate(1, utc(2024, 4, 15, 16), local)), text(utc(2024, 4, 1, 4)));
  // 2024-05-01 02:00 UTC is still April 30 in New York.
  EXPECT_EQ(text(GetLastResetDate(1, utc(2024, 5, 1, 2), local)), text(utc(2024, 4, 1, 4)));
  // December lies after the November change back to UTC-5, so local midnight is 05:00 UTC, not
  // 04:00.
  EXPECT_EQ(text(local.Midnight(year(2024) / 12 / 1)), text(utc(2024, 12, 1, 5)));
}

}  // namespace
}  // namespace vorlix::utils
