/*
 * Computes the index of a station record while keeping the fits and a flag for each month, or
 * computes it again from fits kept earlier. Both ways go from temperature to PET, to the water
 * balance and to sums over the scale, then share one array that is rewritten in place: sums become
 * probabilities, and probabilities become index values. The order therefore matters: a calendar
 * month's sample is taken before its sums are replaced, and the step to the index runs once, after
 * all twelve calendar months.
 */
#include "fit_params.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "balance.h"
#include "normal_quantile.h"
#include "thornthwaite.h"

namespace spei {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Position in the record of the first month that falls in calendar month c, where 0 is January and
// start_month counts from 1. A record starting in March has its first January at (0 - 2 + 12) % 12
// = 10; adding 12 keeps the remainder from going negative.
std::size_t first_of(int c, int start_month) {
  return static_cast<std::size_t>((c - (start_month - 1) + 12) % 12);
}

// The accumulated balances, with every gap flagged by its cause.
void accumulate_flagged(std::span<const double> balance, int scale, std::span<double> x,
                        std::span<value_flag> flags) {
  accumulate(balance, scale, x);
  // Needs a scale of at least 1. With scale 3, months 0 and 1 are flagged first_months even if
  // their input is missing too.
  const std::size_t head = static_cast<std::size_t>(scale - 1);
  for (std::size_t t = 0; t < x.size(); ++t) {
    if (!std::isnan(x[t])) flags[t] = value_flag::fitted;
    else flags[t] = t < head ? value_flag::first_months : value_flag::missing_input;
  }
}

void drop_month(int c, int start_month, const month_fit& fit, std::span<double> x,
                std::span<value_flag> flags) {
  const value_flag why =
      fit.values < min_fit_values ? value_flag::too_few_values : value_flag::fit_failed;
  for (std::size_t t = first_of(c, start_month); t < x.size(); t += 12) {
    // Only months that still had a sum take the new cause; those already NaN keep the flag that
    // explains their gap.
    if (!std::isnan(x[t])) flags[t] = why;
    x[t] = nan;
  }
}

void apply_month(int c, int start_month, const loglogistic& fit, std::span<double> x) {
  // Overwrites sums with probabilities, so a second pass over the same calendar month would feed
  // probabilities to the distribution.
  for (std::size_t t = first_of(c, start_month); t < x.size(); t += 12) {
    if (!std::isnan(x[t])) x[t] = loglogistic_cdf(fit, x[t]);
  }
}

// Probabilities to the index, as compute_spei's own pass does, flagging the bounds.
void to_index(std::span<double> x, std::span<value_flag> flags) {
  const double p_low = normal_cdf(-index_bound);
  const double p_high = normal_cdf(index_bound);
  double z[8];
  for (std::size_t t = 0; t < x.size(); ++t) {
    // Quantiles are taken in blocks of eight, before any value of the block is overwritten; 20
    // months give blocks of 8, 8 and 4.
    if (t % 8 == 0) normal_quantiles(&x[t], std::min<std::size_t>(8, x.size() - t), z);
    double& v = x[t];
    if (std::isnan(v)) continue;
    if (v <= p_low) {
      v = -index_bound;
      flags[t] = value_flag::clamped_low;
    } else if (v >= p_high) {
      v = index_bound;
      flags[t] = value_flag::clamped_high;
    } else {
      // A probability just inside the bounds can still give a quantile at or past them, so the
      // flag follows the clamped value.
      v = std::clamp(z[t % 8], -index_bound, index_bound);
      if (v == -index_bound) flags[t] = value_flag::clamped_low;
      if (v == index_bound) flags[t] = value_flag::clamped_high;
    }
  }
}

}  // namespace

heat_terms record_heat_terms(const station& s) {
  const double i = heat_index(monthly_climatology(s.temp, s.start_month));
  return {i, thornthwaite_exponent(i)};
}

void cell_balance(const station& s, const heat_terms& heat, std::vector<double>& pet,
                  std::vector<double>& balance) {
  // water_balance writes through a span, which cannot grow, so the vectors get their size here.
  pet.resize(s.precip.size());
  balance.resize(s.precip.size());
  thornthwaite_pet(s.temp, s.latitude, s.start_year, s.start_month, heat.index, heat.exponent,
                   pet);
  water_balance(s.precip, pet, balance);
}

void fit_scale(std::span<const double> balance, int start_year, int start_month, int scale,
               const reference_period& reference, std::span<double> x,
               std::span<value_flag> flags, scale_fit& fit) {
  const std::size_t n = balance.size();
  std::size_t fit_begin = 0, fit_end = n;
  if (reference.given()) {
    // Months are counted from year 0 to turn years into positions. For a record from March 1901,
    // start is 22814, and a reference of 1961 to 1990 gives 718 up to but not including 1078, or
    // 360 months. A reference outside the record leaves an empty range.
    const long start = start_year * 12L + (start_month - 1);
    fit_begin = static_cast<std::size_t>(std::max(0L, reference.first * 12L - start));
    fit_end = static_cast<std::size_t>(
        std::clamp((reference.last + 1) * 12L - start, 0L, static_cast<long>(n)));
  }
  accumulate_flagged(balance, scale, x, flags);
  std::vector<double> sample;
  sample.reserve(n / 12 + 1);
  for (int c = 0; c < 12; ++c) {
    fit[c] = {};
    const std::size_t first = first_of(c, start_month);
    // A record shorter than a year may lack this calendar month; its fit stays at zero values and
    // not ok.
    if (first >= n) continue;
    sample.clear();
    for (std::size_t t = first; t < n; t += 12) {
      // The reference period limits only the sample; the fit is then applied to the whole record.
      if (!std::isnan(x[t]) && t >= fit_begin && t < fit_end) sample.push_back(x[t]);
    }
    fit[c].values = static_cast<int>(sample.size());
    fit[c].ok = fit_loglogistic(sample, fit[c].params);
    if (!fit[c].ok) {
      // Whatever the failed fit left in the parameters is replaced, so it cannot pass for a
      // result.
      fit[c].params = {nan, nan, nan};
      drop_month(c, start_month, fit[c], x, flags);
      continue;
    }
    apply_month(c, start_month, fit[c].params, x);
  }
  to_index(x, flags);
}

// Fits are found by calendar month, so the record may start in a different month from the one they
// were made on.
void apply_scale(std::span<const double> balance, int start_month, int scale,
                 const scale_fit& fit, std::span<double> x, std::span<value_flag> flags) {
  accumulate_flagged(balance, scale, x, flags);
  for (int c = 0; c < 12; ++c) {
    if (fit[c].ok) apply_month(c, start_month, fit[c].params, x);
    else drop_month(c, start_month, fit[c], x, flags);
  }
  to_index(x, flags);
}

void compute_spei_fit(const station& s, int scale, const reference_period& reference,
                      spei_series& out, std::vector<value_flag>& flags, scale_fit& fit,
                      heat_terms& heat) {
  heat = record_heat_terms(s);
  cell_balance(s, heat, out.pet, out.balance);
  out.index.resize(s.precip.size());
  flags.resize(s.precip.size());
  fit_scale(out.balance, s.start_year, s.start_month, scale, reference, out.index, flags, fit);
  const std::size_t n = s.precip.size();
  for (int c = 0; c < 12; ++c) {
    out.fit_values[c] = fit[c].values;
    // A calendar month that does not occur in the record is not reported as a failed fit.
    out.fit_failed[c] = first_of(c, s.start_month) < n && !fit[c].ok;
  }
}

void compute_spei_from_fit(const station& s, int scale, const heat_terms& heat,
                           const scale_fit& fit, spei_series& out,
                           std::vector<value_flag>& flags) {
  cell_balance(s, heat, out.pet, out.balance);
  out.index.resize(s.precip.size());
  flags.resize(s.precip.size());
  apply_scale(out.balance, s.start_month, scale, fit, out.index, flags);
  for (int c = 0; c < 12; ++c) {
    out.fit_values[c] = fit[c].values;
    // Here the stored fit alone decides, whether or not the calendar month occurs in this record.
    out.fit_failed[c] = !fit[c].ok;
  }
}

}  // namespace spei
