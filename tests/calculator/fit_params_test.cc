/*
 * Checks that a fit kept from one run of the index can be used again without a change in any bit.
 * Most of the work is in comparing three calls: compute_spei gives the plain index,
 * compute_spei_fit gives the same index plus flags, a fit and heat terms, and
 * compute_spei_from_fit takes that fit and those terms back in place of a reference period. The
 * stations are made from a seeded generator, then cut or given extreme months to force particular
 * cases. The last test ties each flag to the presence or absence of a value.
 */
#include "fit_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <random>

#include "series.h"

namespace spei {
namespace {

// Rain and noise are drawn in turn from one generator, so equal arguments give an equal station,
// and changing the order of the draws changes every value. The cosine puts the cold in January,
// about -1 °C, and the heat in July, about 25 °C, whatever the start month: with start_month 4, t
// = 0 gives month 3, which is April.
station synthetic_station(int years, unsigned seed, int start_month = 4) {
  station s;
  s.name = "synthetic";
  s.latitude = 38.5;
  s.start_year = 1895;
  s.start_month = start_month;
  std::mt19937 rng(seed);
  std::gamma_distribution<double> rain(2.0, 30.0);
  std::normal_distribution<double> noise(0.0, 2.0);
  for (int t = 0; t < years * 12; ++t) {
    const int month = (s.start_month - 1 + t) % 12;
    s.precip.push_back(rain(rng));
    s.temp.push_back(12.0 - 13.0 * std::cos(2.0 * 3.141592653589793 * month / 12.0) + noise(rng));
  }
  return s;
}

// Compares bytes because months without an index are NaN, and NaN never equals itself under ==. It
// also tells 0.0 from -0.0. The sizes are compared first, so memcmp cannot read past the shorter
// vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The start date has to move with the data, or months would be matched to another calendar month's
// fit. From January 1895 with from = 100, the year advances by 100 / 12 = 8 to 1903 and the month
// is 100 % 12 + 1 = 5, May. from + count must not exceed the length of the record.
station cut(const station& s, std::size_t from, std::size_t count) {
  station c = s;
  c.start_year = s.start_year + static_cast<int>((s.start_month - 1 + from) / 12);
  c.start_month = static_cast<int>((s.start_month - 1 + from) % 12) + 1;
  c.precip.assign(s.precip.begin() + from, s.precip.begin() + from + count);
  c.temp.assign(s.temp.begin() + from, s.temp.begin() + from + count);
  return c;
}

TEST(FitParams, SameIndexAsComputeSpeiAndTheFitReappliedGivesItAgain) {
  struct row {
    int years, start_month, scale;
    reference_period reference;
    std::size_t missing;  // a month without precipitation, 0 for none
  };
  const row rows[] = {
      {127, 1, 1, {1961, 1990}, 0}, {127, 1, 24, {1961, 1990}, 0}, {60, 4, 3, {}, 0},
      {60, 11, 12, {}, 200},        {30, 7, 6, {1900, 1920}, 50},  {5, 1, 1, {}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.years << " years from month " << r.start_month
                                    << ", scale " << r.scale);
    station s = synthetic_station(r.years, 11 + r.years, r.start_month);
    // The month is knocked out before any of the three calls, so all of them see the same gap.
    if (r.missing) s.precip[r.missing] = std::nan("");
    spei_series plain, kept, again;
    compute_spei(s, r.scale, plain, r.reference);
    std::vector<value_flag> flags, flags_again;
    scale_fit fit;
    heat_terms heat;
    compute_spei_fit(s, r.scale, r.reference, kept, flags, fit, heat);
    EXPECT_TRUE(same_bits(plain.index, kept.index));
    EXPECT_TRUE(same_bits(plain.pet, kept.pet));
    EXPECT_EQ(plain.fit_failed, kept.fit_failed);
    EXPECT_EQ(plain.fit_values, kept.fit_values);

    // No reference period is passed here: heat and fit from the call above are all that carries
    // over from it.
    compute_spei_from_fit(s, r.scale, heat, fit, again, flags_again);
    EXPECT_TRUE(same_bits(kept.index, again.index));
    EXPECT_EQ(flags, flags_again);
  }
}

TEST(FitParams, StoredFitGivesTheSameMonthsWhateverThePeriod) {
  const station s = synthetic_station(80, 7, 1);
  for (int scale : {1, 6, 24}) {
    SCOPED_TRACE(scale);
    spei_series whole;
    std::vector<value_flag> whole_flags;
    scale_fit fit;
    heat_terms heat;
    // The fit comes from 1961 to 1990 of the whole record, while the stretches below hold far
    // fewer months, so equal values can only come from the stored fit and heat terms.
    compute_spei_fit(s, scale, {1961, 1990}, whole, whole_flags, fit, heat);
    // The last year with the scale-1 months before it, and a middle stretch.
    for (auto [from, count] : {std::pair<std::size_t, std::size_t>{s.precip.size() - 12 -
                                                                        (scale - 1),
                                                                    12 + (scale - 1)},
                               {100, 300}}) {
      spei_series part;
      std::vector<value_flag> part_flags;
      compute_spei_from_fit(cut(s, from, count), scale, heat, fit, part, part_flags);
      // The first scale - 1 months of a stretch lack a full window, though the whole record has
      // one there. At scale 6 and from = 100, the first pair compared is part.index[5] with
      // whole.index[105].
      for (std::size_t t = scale - 1; t < count; ++t) {
        ASSERT_EQ(0, std::memcmp(&whole.index[from + t], &part.index[t], sizeof(double)))
            << "month " << from + t;
        ASSERT_EQ(whole_flags[from + t], part_flags[t]);
      }
      for (int t = 0; t < scale - 1; ++t) EXPECT_EQ(value_flag::first_months, part_flags[t]);
    }
  }
}

int count_of(const std::vector<value_flag>& flags, value_flag f) {
  return static_cast<int>(std::count(flags.begin(), flags.end(), f));
}

TEST(FitParams, EveryValueCarriesTheFlagOfHowItCame) {
  // A desert-like cell: frozen and rainless Decembers to Februaries, so their
  // balance is zero every year and admits no fit.
  station desert = synthetic_station(40, 3, 1);
  // The record starts in January, so t % 12 is the calendar month counted from 0: 11, 0 and 1 are
  // December, January and February.
  for (std::size_t t = 0; t < desert.temp.size(); ++t) {
    const int m = static_cast<int>(t % 12);
    if (m == 11 || m <= 1) {
      desert.temp[t] = -4.0;
      desert.precip[t] = 0.0;
    }
  }
  // An extreme: a month of 30000 mm, and one missing temperature.
  station wet = synthetic_station(40, 4, 1);
  wet.precip[200] = 30000.0;
  wet.temp[300] = std::nan("");
  const station short_record = synthetic_station(3, 5, 1);

  std::vector<value_flag> flags;
  spei_series out;
  scale_fit fit;
  heat_terms heat;

  compute_spei_fit(desert, 1, {}, out, flags, fit, heat);
  for (std::size_t t = 0; t < flags.size(); ++t) {
    const int m = static_cast<int>(t % 12);
    const bool frozen = m == 11 || m <= 1;
    EXPECT_EQ(frozen, flags[t] == value_flag::fit_failed) << t;
    EXPECT_EQ(frozen, std::isnan(out.index[t])) << t;
  }
  EXPECT_FALSE(fit[0].ok);
  // The count of values is reported even where the fit failed: one January in each of 40 years.
  EXPECT_EQ(40, fit[0].values);

  compute_spei_fit(wet, 3, {}, out, flags, fit, heat);
  EXPECT_EQ(value_flag::first_months, flags[0]);
  EXPECT_EQ(value_flag::first_months, flags[1]);
  EXPECT_EQ(value_flag::clamped_high, flags[200]);
  EXPECT_EQ(3.09, out.index[200]);
  // At scale 3 the missing temperature of month 300 spoils the three windows that contain it,
  // those ending at 300, 301 and 302.
  for (int t = 300; t < 303; ++t) EXPECT_EQ(value_flag::missing_input, flags[t]) << t;
  EXPECT_EQ(2 + 3, count_of(flags, value_flag::first_months) +
                       count_of(flags, value_flag::missing_input));

  compute_spei_fit(short_record, 1, {}, out, flags, fit, heat);
  // Three years give three values for each calendar month, one short of the four a fit needs, so
  // all 36 months carry the flag.
  EXPECT_EQ(36, count_of(flags, value_flag::too_few_values));
  EXPECT_EQ(3, fit[5].values);

  // A dry month below the fitted distribution's lower bound.
  station dry = synthetic_station(40, 6, 1);
  compute_spei_fit(dry, 1, {}, out, flags, fit, heat);
  // The fit is taken before month 18, a July, is made rainless and hot, so the extreme value has
  // no part in the distribution it is then judged by.
  const scale_fit july = fit;
  dry.precip[18] = 0.0;
  dry.temp[18] = 45.0;
  spei_series applied;
  compute_spei_from_fit(dry, 1, heat, july, applied, flags);
  EXPECT_EQ(value_flag::clamped_low, flags[18]);
  EXPECT_EQ(-3.09, applied.index[18]);

  // Throughout: a value exactly when the flag says there is one.
  for (const station* s : std::initializer_list<const station*>{&desert, &wet, &short_record}) {
    for (int scale : {1, 12}) {
      compute_spei_fit(*s, scale, {}, out, flags, fit, heat);
      for (std::size_t t = 0; t < flags.size(); ++t) {
        const bool has_value = flags[t] == value_flag::fitted ||
                               flags[t] == value_flag::clamped_low ||
                               flags[t] == value_flag::clamped_high;
        EXPECT_EQ(has_value, !std::isnan(out.index[t])) << t;
      }
    }
  }
}

}  // namespace
}  // namespace spei
