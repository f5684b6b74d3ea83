/*
 * Checks compute_spei on made-up station records, from the water balance to the finished index.
 * Each test takes a record from one seeded generator, changes a few months or the start where it
 * needs to, and looks at the index, the balance or the fit flags. Index positions count months
 * from the start of the record, while fit flags count calendar months from January, so the tests
 * convert between the two through start_month.
 */
#include "series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace spei {
namespace {

// The seed is fixed, so a given library makes the same record each time. Month 0 is January: t = 0
// gives (4 - 1 + 0) % 12 = 3, April. Mean temperature runs from -2 in January to 20 in July.
station synthetic_station(int years, unsigned seed) {
  station s;
  s.name = "synthetic";
  s.latitude = 47.5;
  s.start_year = 1871;
  s.start_month = 4;
  std::mt19937 rng(seed);
  std::gamma_distribution<double> rain(2.0, 30.0);
  std::normal_distribution<double> noise(0.0, 2.0);
  for (int t = 0; t < years * 12; ++t) {
    const int month = (s.start_month - 1 + t) % 12;
    s.precip.push_back(rain(rng));
    s.temp.push_back(9.0 - 11.0 * std::cos(2.0 * 3.141592653589793 * month / 12.0) + noise(rng));
  }
  return s;
}

TEST(Spei, EachCalendarMonthIsStandardised) {
  const station s = synthetic_station(400, 3);
  for (int scale : {1, 3, 12, 24}) {
    spei_series out;
    compute_spei(s, scale, out);
    for (int c = 0; c < 12; ++c) {
      EXPECT_FALSE(out.fit_failed[c]);
      double sum = 0.0, sum2 = 0.0;
      int m = 0;
      // Finds the first position of calendar month c. With a start in April, January is at (0 + 12
      // - 3) % 12 = 9 and April at 0.
      for (std::size_t t = (c + 12 - (s.start_month - 1)) % 12; t < out.index.size(); t += 12) {
        if (std::isnan(out.index[t])) continue;
        sum += out.index[t];
        sum2 += out.index[t] * out.index[t];
        ++m;
      }
      // There are 400 years, and the longest scale leaves the first 23 months undefined, at most
      // two values for a calendar month.
      ASSERT_GT(m, 390);
      const double mean = sum / m;
      const double sd = std::sqrt(sum2 / m - mean * mean);
      EXPECT_NEAR(0.0, mean, 0.06) << "scale " << scale << " month " << c + 1;
      EXPECT_NEAR(1.0, sd, 0.06) << "scale " << scale << " month " << c + 1;
    }
  }
}

TEST(Spei, UndefinedBeforeTheFirstFullWindowAndAroundMissingMonths) {
  station s = synthetic_station(60, 5);
  s.precip[300] = std::nan("");
  const int scale = 6;
  spei_series out;
  compute_spei(s, scale, out);
  for (int t = 0; t < scale - 1; ++t) EXPECT_TRUE(std::isnan(out.index[t])) << t;
  EXPECT_FALSE(std::isnan(out.index[scale - 1]));
  // With a scale of 6, month 300 lies in the windows that end at 300 to 305, so 299 and 306 are
  // the nearest defined values.
  for (int t = 300; t < 300 + scale; ++t) EXPECT_TRUE(std::isnan(out.index[t])) << t;
  EXPECT_FALSE(std::isnan(out.index[299]));
  EXPECT_FALSE(std::isnan(out.index[300 + scale]));
  // The missing rain reaches the balance, while PET comes from temperature and stays defined.
  EXPECT_TRUE(std::isnan(out.balance[300]));
  EXPECT_FALSE(std::isnan(out.pet[300]));
  for (double v : out.index) {
    if (!std::isnan(v)) {
      EXPECT_LE(std::fabs(v), index_bound);
    }
  }
}

TEST(Spei, ExtremesAreBoundedAtTheClamp) {
  station s = synthetic_station(50, 9);
  // Both positions are multiples of 12 and so fall in April, the start month. Scale 1 keeps each
  // extreme in its own value instead of spreading it over a window.
  s.precip[12 * 20] = 1e5;  // far beyond anything else in its calendar month
  s.precip[12 * 30] = 0.0;  // and a scorching drought
  s.temp[12 * 30] = 60.0;
  spei_series out;
  compute_spei(s, 1, out);
  EXPECT_DOUBLE_EQ(index_bound, out.index[12 * 20]);
  EXPECT_DOUBLE_EQ(-index_bound, out.index[12 * 30]);
}

TEST(Spei, FailedFitsAreReportedPerCalendarMonth) {
  // Three years and a month starting in June: every month has at most 4 values,
  // and June, with 4, is the only one that can be fitted at scale 1.
  station s = synthetic_station(3, 1);
  s.start_month = 6;
  // The 37th month is the fourth June, at positions 0, 12, 24 and 36.
  s.precip.push_back(40.0);
  s.temp.push_back(15.0);
  spei_series out;
  compute_spei(s, 1, out);
  for (int c = 0; c < 12; ++c) EXPECT_EQ(c != 5, out.fit_failed[c]) << c + 1;
  EXPECT_FALSE(std::isnan(out.index[0]));
  EXPECT_TRUE(std::isnan(out.index[1]));

  // Calendar months that do not occur in the record are not failures.
  station one_month = s;
  one_month.precip.resize(1);
  one_month.temp.resize(1);
  // June now has a single value and fails. out still holds the flags of the run before, where the
  // other eleven were set, so compute_spei has to reset them.
  compute_spei(one_month, 1, out);
  for (int c = 0; c < 12; ++c) EXPECT_EQ(c == 5, out.fit_failed[c]) << c + 1;

  station empty = s;
  empty.precip.clear();
  empty.temp.clear();
  compute_spei(empty, 3, out);
  EXPECT_TRUE(out.index.empty());
  for (bool failed : out.fit_failed) EXPECT_FALSE(failed);
}

TEST(Spei, DryMonthWithoutVarianceHasNoIndex) {
  station s = synthetic_station(30, 2);
  // January: no rain and frozen, so every balance is exactly 0.
  for (std::size_t t = (12 - 3) % 12; t < s.precip.size(); t += 12) {
    s.precip[t] = 0.0;
    s.temp[t] = -8.0;
  }
  spei_series out;
  compute_spei(s, 1, out);
  // January has 30 values, enough in number, so its fit fails for want of spread alone.
  for (int c = 0; c < 12; ++c) EXPECT_EQ(c == 0, out.fit_failed[c]) << c + 1;
}

}  // namespace
}  // namespace spei
