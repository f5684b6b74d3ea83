/*
 * Checks the steps of the Thornthwaite method, from the calendar and day length through the heat
 * index and its exponent to monthly PET. A temperature record is averaged into twelve calendar
 * months, these give the heat index, and the index gives the exponent; PET then combines both with
 * each month's temperature, length and daylight. The tests compare steps with known numbers, with
 * limits such as polar night and frost, and a long record with its own years taken one by one.
 */
#include "thornthwaite.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace spei {
namespace {

TEST(Calendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(1996));
  // Year 0 follows the rule for years divisible by 400, as 2000 does; 1900 is divisible by 100
  // alone and has no leap day.
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2001));
  EXPECT_EQ(29, days_in_month(2000, 2));
  EXPECT_EQ(28, days_in_month(1900, 2));
  EXPECT_EQ(31, days_in_month(1901, 1));
  EXPECT_EQ(30, days_in_month(1901, 11));
}

TEST(DaylightHours, TwelveHoursAtTheEquatorInEveryMonth) {
  for (int month = 1; month <= 12; ++month) {
    EXPECT_DOUBLE_EQ(12.0, daylight_hours(0.0, month, false)) << month;
    EXPECT_DOUBLE_EQ(12.0, daylight_hours(0.0, month, true)) << month;
  }
}

TEST(DaylightHours, PolarNightAndPolarDay) {
  EXPECT_DOUBLE_EQ(0.0, daylight_hours(80.0, 12, false));
  EXPECT_DOUBLE_EQ(24.0, daylight_hours(80.0, 6, false));
  EXPECT_DOUBLE_EQ(24.0, daylight_hours(-80.0, 12, false));
  EXPECT_DOUBLE_EQ(0.0, daylight_hours(-80.0, 6, false));
  // At the poles themselves the result must still be exactly 0 or 24 hours.
  EXPECT_DOUBLE_EQ(24.0, daylight_hours(90.0, 7, true));
  EXPECT_DOUBLE_EQ(0.0, daylight_hours(-90.0, 7, true));
}

TEST(DaylightHours, HemispheresAddUpToADay) {
  for (double lat : {10.0, 35.5, 60.0, 70.0}) {
    for (int month = 1; month <= 12; ++month) {
      // In a given month the night at one latitude is as long as the day at its opposite, also at
      // 70 degrees, beyond the polar circle.
      EXPECT_NEAR(24.0, daylight_hours(lat, month, false) + daylight_hours(-lat, month, false),
                  1e-12);
    }
  }
}

TEST(DaylightHours, MidLatitudeJuly) {
  EXPECT_NEAR(14.589427335903189, daylight_hours(40.0, 7, false), 1e-12);
}

TEST(HeatIndex, KnownClimatology) {
  const std::array<double, 12> climatology = {-5, 0, 5, 10, 15, 20, 25, 20, 15, 10, 5, 0};
  const double i = heat_index(climatology);
  // Each month above 0 adds (T / 5)^1.514: 1 for 5 degrees, 2.856 for 10, 5.277 for 15 and 8.157
  // for 20, each twice, and 11.435 for 25 once, which makes 46.014. The months at or below 0 add
  // nothing.
  EXPECT_NEAR(46.01407514081316, i, 1e-12);
  EXPECT_NEAR(1.2194809024869673, thornthwaite_exponent(i), 1e-12);
}

TEST(HeatIndex, ClimatologyLeavesMissingOutAndFollowsTheStartMonth) {
  const double na = std::nan("");
  // Starts in November: 4, 6 (Nov, Dec), then Jan 10 and Jan missing a year later.
  const std::vector<double> temp = {4, 6, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 8, na};
  const std::array<double, 12> c = monthly_climatology(temp, 11);
  // The result is indexed from January whatever the start month. January keeps its one known
  // value, 10; November is (4 + 2) / 2 = 3 and December (6 + 8) / 2 = 7.
  EXPECT_DOUBLE_EQ(10.0, c[0]);
  EXPECT_DOUBLE_EQ(3.0, c[10]);
  EXPECT_DOUBLE_EQ(7.0, c[11]);
  EXPECT_DOUBLE_EQ(1.0, c[1]);
  // A calendar month with no known value is NaN, not 0.
  EXPECT_TRUE(std::isnan(monthly_climatology(std::vector<double>{na}, 3)[2]));
}

TEST(Pet, KnownValuesWithLeapFebruary) {
  const double na = std::nan("");
  // 1999 and 2000 at 40°N, the same climatology twice; one missing month.
  std::vector<double> temp = {-5, 5, 5, 10, 15, 20, 25, 20, 15, 10, 5, 0,
                              -5, 5, 5, 10, 15, 20, 25, 20, 15, 10, 5, 0};
  temp.push_back(na);  // January 2001: missing, leaves the climatology alone
  std::vector<double> pet(temp.size());
  thornthwaite_pet(temp, 40.0, 1999, 1, pet);
  EXPECT_NEAR(13.979713944431724, pet[1], 1e-9);    // February 1999
  // The temperature is the same as in February 1999, so the difference is the calendar's: 29/28 of
  // 13.980 is 14.479, and the rest comes from the leap year's day length.
  EXPECT_NEAR(14.534221058258192, pet[13], 1e-9);   // February 2000, leap
  EXPECT_NEAR(157.95619102025822, pet[18], 1e-9);   // July 2000
  EXPECT_TRUE(std::isnan(pet[24]));
}

TEST(Pet, ZeroAtAndBelowFreezing) {
  const std::vector<double> temp = {-10, -0.1, 0, 0.5, 20, 0, -3};
  std::vector<double> pet(temp.size());
  thornthwaite_pet(temp, 45.0, 1901, 1, pet);
  for (std::size_t t : {0u, 1u, 2u, 5u, 6u}) EXPECT_EQ(0.0, pet[t]) << t;
  EXPECT_GT(pet[3], 0.0);
  EXPECT_GT(pet[4], pet[3]);
}

TEST(Pet, ZeroEverywhereWhenNoMonthIsWarm) {
  const std::vector<double> temp = {-10, -5, -1, 0, -2};
  // The values start at 99, so the zeros must really be written. Without a warm month the heat
  // index is 0, and the formula divides by it.
  std::vector<double> pet(temp.size(), 99.0);
  thornthwaite_pet(temp, 70.0, 1950, 3, pet);
  for (double v : pet) EXPECT_EQ(0.0, v);
}

// A long record's PET, where each temperature's power is found once, is the
// PET of the same months a year at a time, bit for bit: recurring
// one-decimal values, then more distinct values than are kept, missing and
// freezing months among them, from a start in March.
TEST(Pet, LongRecordSameBitsAsYearByYear) {
  std::mt19937_64 rng(4);
  std::normal_distribution<double> one_decimal(12.0, 9.0);
  std::uniform_real_distribution<double> any(-5.0, 45.0);
  std::vector<double> temp;
  // Rounding to tenths makes values recur often in the first 1800 months; the 4800 after them
  // hardly repeat.
  for (int t = 0; t < 1800; ++t) temp.push_back(std::round(one_decimal(rng) * 10.0) / 10.0);
  for (int t = 0; t < 4800; ++t) temp.push_back(any(rng));
  temp[100] = std::nan("");
  temp[2000] = INFINITY;
  // The index and exponent come from the whole record and are passed to both calls. Worked out
  // from one year alone they would differ, and so would the PET.
  const double i = heat_index(monthly_climatology(temp, 3));
  const double a = thornthwaite_exponent(i);
  std::vector<double> pet(temp.size());
  thornthwaite_pet(temp, 52.5, 1901, 3, i, a, pet);
  for (std::size_t y = 0; y * 12 < temp.size(); ++y) {
    std::vector<double> year(12);
    // Each piece runs from March to February, so its start year moves on by one while the start
    // month stays 3. The 6600 months make 550 full pieces.
    thornthwaite_pet(std::span(temp).subspan(y * 12, 12), 52.5, 1901 + static_cast<int>(y), 3, i,
                     a, year);
    for (std::size_t m = 0; m < 12; ++m) {
      const double got = pet[y * 12 + m];
      // NaNs may differ in their bits, so for these months it is enough that both are NaN.
      if (std::isnan(year[m])) {
        ASSERT_TRUE(std::isnan(got)) << y * 12 + m;
        continue;
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(year[m]), std::bit_cast<std::uint64_t>(got))
          << "month " << y * 12 + m << ": " << temp[y * 12 + m];
    }
  }
}

}  // namespace
}  // namespace spei
