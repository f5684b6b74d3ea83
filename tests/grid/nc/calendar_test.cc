/*
 * Checks the calendar arithmetic under the time axis: calendar names, month lengths, day numbers
 * and their inverse, and the parsing of "UNIT since DATE" texts into dates. A time test first
 * parses the units into a reference, then asks for the date of a value counted from it, in the
 * same calendar. Refusals are checked too, both for unit texts and for values too large to have a
 * date.
 */
#include "nc/calendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tgrid::cf {
namespace {

TEST(Calendar, NamesOfCf) {
  struct row {
    const char* name;
    calendar cal;
  } rows[] = {{"standard", calendar::standard},     {"gregorian", calendar::standard},
              {"", calendar::standard},             {"proleptic_gregorian", calendar::proleptic_gregorian},
              {"julian", calendar::julian},         {"noleap", calendar::noleap},
              {"365_day", calendar::noleap},        {"all_leap", calendar::all_leap},
              {"366_day", calendar::all_leap},      {"360_day", calendar::day360},
              {"NoLeap", calendar::noleap}};
  for (const auto& r : rows) {
    auto c = parse_calendar(r.name);
    ASSERT_TRUE(c.has_value()) << r.name;
    EXPECT_EQ(r.cal, *c) << r.name;
  }
  EXPECT_FALSE(parse_calendar("lunar").has_value());
}

// The year 1500 tells the calendars apart: standard still follows the Julian rule there and has 29
// days, while proleptic_gregorian applies the century rule backwards and has 28.
TEST(Calendar, FebruaryLengths) {
  struct row {
    calendar cal;
    int year, days;
  } rows[] = {{calendar::standard, 1900, 28},  {calendar::standard, 2000, 29},
              {calendar::standard, 1500, 29},  {calendar::proleptic_gregorian, 1500, 28},
              {calendar::julian, 1900, 29},    {calendar::noleap, 2000, 28},
              {calendar::all_leap, 2001, 29},  {calendar::day360, 2001, 30}};
  for (const auto& r : rows) EXPECT_EQ(r.days, days_in_month(r.cal, r.year, 2)) << r.year;
  // October 1582 lost the 5th to the 14th, so 31 - 10 = 21 days remain.
  EXPECT_EQ(21, days_in_month(calendar::standard, 1582, 10));
  EXPECT_EQ(30, days_in_month(calendar::day360, 2001, 1));
}

TEST(Calendar, DayNumbersRoundTripAndStepByOne) {
  for (calendar cal : {calendar::standard, calendar::proleptic_gregorian, calendar::julian,
                       calendar::noleap, calendar::all_leap, calendar::day360}) {
    // Steps of 3 from 1500 pass through 1581 and 1584 but not 1582, so the reform month gets its
    // own check after the loops.
    for (int y = 1500; y <= 2100; y += 3)
      for (int m = 1; m <= 12; ++m) {
        long n = day_number(cal, y, m, 1);
        date d = date_of(cal, n);
        ASSERT_EQ(y, d.year);
        ASSERT_EQ(m, d.month);
        ASSERT_EQ(1, d.day);
        // The last day must still lie in month m and the day after it in the next month; m % 12 +
        // 1 turns December's 12 into 1.
        date last = date_of(cal, n + days_in_month(cal, y, m) - 1);
        ASSERT_EQ(m, last.month) << y;
        ASSERT_EQ(m % 12 + 1, date_of(cal, n + days_in_month(cal, y, m)).month) << y;
      }
  }
  // The Gregorian reform: 4 October 1582 is followed by 15 October.
  EXPECT_EQ(day_number(calendar::standard, 1582, 10, 4) + 1,
            day_number(calendar::standard, 1582, 10, 15));
  // Round trips would also hold if every day number were shifted by one constant; this fixes the
  // absolute count.
  EXPECT_EQ(2440588, day_number(calendar::standard, 1970, 1, 1));
}

// Worked rows: 59 days into 1900 is 1 March, as 31 + 28 = 59 in a common year. Midnight at +06:00
// is 18:00 UTC on the day before, and 0.2 days (4.8 hours) later it is 22:48, still 31 December
// 1999.
TEST(TimeUnits, ReadAndDecoded) {
  struct row {
    const char* units;
    double value;
    int year, month, day;
  } rows[] = {{"days since 1895-01-01 00:00:00", 15.5, 1895, 1, 16},
              {"days since 1895-01-01", 31, 1895, 2, 1},
              {"hours since 1900-01-01 00:00:0.0", 24 * 59, 1900, 3, 1},
              {"seconds since 1970-01-01T00:00:00Z", 86400.0 * 365, 1971, 1, 1},
              {"minutes since 2000-02-28 12:00", 720, 2000, 2, 29},
              {"days since 2000-1-1 00:00:00 +06:00", 0.2, 1999, 12, 31},
              {"d since 1-01-01", 365, 2, 1, 1}};
  for (const auto& r : rows) {
    std::string why;
    auto u = parse_time_units(r.units, calendar::standard, why);
    ASSERT_TRUE(u.has_value()) << r.units << ": " << why;
    date d = date_of_value(calendar::standard, *u, r.value);
    EXPECT_EQ(r.year, d.year) << r.units;
    EXPECT_EQ(r.month, d.month) << r.units;
    EXPECT_EQ(r.day, d.day) << r.units;
  }
  // Months and years have no fixed length and are refused as units; each refusal must also leave a
  // reason in why.
  for (const char* bad : {"months since 2000-01-01", "years since 2000-01-01", "days",
                          "days since yesterday", "days since 2000-13-01"}) {
    std::string why;
    EXPECT_FALSE(parse_time_units(bad, calendar::standard, why).has_value()) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(Calendar, MonthsBeforeYearOneAsCDivisionSplitsThem) {
  // Month index -1 is December of year -1; C's division makes it year 0, month 0.
  for (calendar cal : {calendar::standard, calendar::proleptic_gregorian, calendar::julian,
                       calendar::noleap, calendar::all_leap, calendar::day360})
    for (long m = -1212; m < 12; ++m) {
      // Floor division written out: for m = -1, y is -(12 / 12) = -1 and mo is -1 + 12 + 1 = 12.
      // C's truncating division gives year 0, month 0 for the same m, and days_in_month must treat
      // both pairs alike.
      long y = m >= 0 ? m / 12 : -((-m + 11) / 12), mo = m - 12 * y + 1;
      ASSERT_EQ(days_in_month(cal, static_cast<int>(y), static_cast<int>(mo)),
                days_in_month(cal, static_cast<int>(m / 12), static_cast<int>(m % 12) + 1))
          << m;
    }
  // Month 14 of -101 runs over into the next year, and -100 is a leap year by the Julian rule of
  // every fourth year.
  EXPECT_EQ(29, days_in_month(calendar::julian, -101, 14));  // February of -100
  EXPECT_EQ(31, days_in_month(calendar::noleap, 0, 0));
}

TEST(TimeUnits, OutOfRangeRefusedWithTheText) {
  struct row {
    const char* units;
    const char* why;
  } rows[] = {
      {"days since 1850-01-01 99999999999999999:00:00", "time of day 99999999999999999:00:00"},
      {"days since 1850-01-01 00:99999999999999999999", "time of day 00:99999999999999999999"},
      {"days since 1850-01-01 00:00:nan", "time of day 00:00:nan"},
      {"hours since 1850-01-01 00:00:00 +99999999999999999:00", "time zone +99999999999999999:00"},
      {"hours since 1850-01-01 00:00 +9999", "time zone +9999"},
      {"days since 99999999999999999999-01-01", "reference year 99999999999999999999"},
  };
  for (const auto& r : rows) {
    std::string why;
    EXPECT_FALSE(parse_time_units(r.units, calendar::standard, why).has_value()) << r.units;
    // The reason has to quote the offending part of the text, not merely say that the units are
    // bad.
    EXPECT_NE(std::string::npos, why.find(r.why)) << r.units << ": " << why;
  }
  std::string why;
  // Here one minus sign belongs to the year and another to the zone. 12:00 at -05:30 is 17:30 UTC,
  // so the date stays on the 1st.
  auto u = parse_time_units("days since -0100-01-01 12:00 -05:30", calendar::julian, why);
  ASSERT_TRUE(u.has_value()) << why;
  date d = date_of_value(calendar::julian, *u, 0);
  EXPECT_EQ(-100, d.year);
  EXPECT_EQ(1, d.day);
}

TEST(TimeUnits, InstantsOutOfReachHaveNoDate) {
  std::string why;
  auto u = parse_time_units("days since 1850-01-01", calendar::standard, why);
  ASSERT_TRUE(u.has_value());
  // 1.1e11 days is about 300 million years, a finite value whose year would fit an int, and it is
  // refused all the same.
  for (double v : {3e18, -3e18, 1e300, HUGE_VAL, -HUGE_VAL, double(NAN), 1.1e11}) {
    EXPECT_FALSE(date_of_instant(calendar::standard, *u, v).has_value()) << v;
    date_of_value(calendar::standard, *u, v);  // defined, whatever it gives
  }
  u = parse_time_units("days since 1850-01-01", calendar::noleap, why);
  auto far = date_of_instant(calendar::noleap, *u, 365e8);
  ASSERT_TRUE(far.has_value());
  // 365e8 days are exactly 100000000 years of 365 days, which is still within reach.
  EXPECT_EQ(1850 + 100000000, far->year);
}

TEST(TimeUnits, MidnightComputedInFloatingPointStaysOnItsDay) {
  std::string why;
  auto u = parse_time_units("hours since 1850-01-01", calendar::noleap, why);
  ASSERT_TRUE(u.has_value());
  // 0.1 h steps summed in floating point land a hair before midnight.
  double h = 0;
  for (int i = 0; i < 310; ++i) h += 0.1;
  // Nominally 310 * 0.1 = 31 hours, plus 744 - 31 = 713, makes 744 hours, or 31 days: midnight at
  // the start of 1 February. Plain truncation of a sum slightly too small would give 31 January.
  h += 31 * 24 - 31;
  EXPECT_EQ(2, date_of_value(calendar::noleap, *u, h).month);
}

}  // namespace
}  // namespace tgrid::cf
