#include "series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "balance.h"
#include "loglogistic.h"
#include "normal_quantile.h"
#include "thornthwaite.h"

namespace spei {

void compute_spei(const station& s, int scale, spei_series& out,
                  const reference_period& reference) {
  compute_balance(s, out);
  compute_index(s, scale, out, reference);
}

void compute_balance(const station& s, spei_series& out) {
  const std::size_t n = s.precip.size();
  out.pet.resize(n);
  out.balance.resize(n);
  thornthwaite_pet(s.temp, s.latitude, s.start_year, s.start_month, out.pet);
  water_balance(s.precip, out.pet, out.balance);
}

void compute_index(const station& s, int scale, spei_series& out,
                   const reference_period& reference) {
  const std::size_t n = s.precip.size();
  out.index.resize(n);
  out.fit_failed.fill(false);
  out.fit_values.fill(0);
  // Offsets [fit_begin, fit_end) of the months whose balances are fitted.
  std::size_t fit_begin = 0, fit_end = n;
  if (reference.given()) {
    const long start = s.start_year * 12L + (s.start_month - 1);
    fit_begin = static_cast<std::size_t>(std::max(0L, reference.first * 12L - start));
    fit_end = static_cast<std::size_t>(
        std::clamp((reference.last + 1) * 12L - start, 0L, static_cast<long>(n)));
  }

  // The accumulated balance X becomes its probability F and then the index,
  // in place.
  std::span<double> x = out.index;
  accumulate(out.balance, scale, x);

  std::vector<double> sample;
  sample.reserve(n / 12 + 1);
  for (int c = 0; c < 12; ++c) {
    // Offset of the first month of the record that falls in calendar month c.
    const std::size_t first = static_cast<std::size_t>((c - (s.start_month - 1) + 12) % 12);
    if (first >= n) continue;
    sample.clear();
    for (std::size_t t = first; t < n; t += 12) {
      if (!std::isnan(x[t]) && t >= fit_begin && t < fit_end) sample.push_back(x[t]);
    }
    out.fit_values[c] = static_cast<int>(sample.size());
    loglogistic fit;
    if (!fit_loglogistic(sample, fit)) {
      out.fit_failed[c] = true;
      for (std::size_t t = first; t < n; t += 12) x[t] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    for (std::size_t t = first; t < n; t += 12) {
      if (!std::isnan(x[t])) x[t] = loglogistic_cdf(fit, x[t]);
    }
  }

  // The quantiles in a pass of their own, eight months at a time: each is
  // a long chain of dependent operations, and side by side the processor
  // works on several at once.
  const double p_low = normal_cdf(-index_bound);
  const double p_high = normal_cdf(index_bound);
  double z[8];
  for (std::size_t t = 0; t < x.size(); ++t) {
    if (t % 8 == 0) normal_quantiles(&x[t], std::min<std::size_t>(8, x.size() - t), z);
    double& v = x[t];
    if (std::isnan(v)) continue;
    // Clamping F to [Φ(-3.09), Φ(3.09)] bounds the index; at the bounds
    // themselves the quantile would lose the last digits of 3.09.
    if (v <= p_low) {
      v = -index_bound;
    } else if (v >= p_high) {
      v = index_bound;
    } else {
      v = std::clamp(z[t % 8], -index_bound, index_bound);
    }
  }
}

}  // namespace spei
