#include "series.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "balance.h"
#include "loglogistic.h"
#include "normal_quantile.h"
#include "thornthwaite.h"

namespace spei {

void compute_spei(const station& s, int scale, spei_series& out) {
  const std::size_t n = s.precip.size();
  out.pet.resize(n);
  out.balance.resize(n);
  out.index.assign(n, std::numeric_limits<double>::quiet_NaN());
  out.fit_failed.fill(false);

  thornthwaite_pet(s.temp, s.latitude, s.start_year, s.start_month, out.pet);
  water_balance(s.precip, out.pet, out.balance);
  std::vector<double> x(n);
  accumulate(out.balance, scale, x);

  const double p_low = normal_cdf(-index_bound);
  const double p_high = normal_cdf(index_bound);
  std::vector<double> sample;
  sample.reserve(n / 12 + 1);
  for (int c = 0; c < 12; ++c) {
    // Offset of the first month of the record that falls in calendar month c.
    const std::size_t first = static_cast<std::size_t>((c - (s.start_month - 1) + 12) % 12);
    if (first >= n) continue;
    sample.clear();
    for (std::size_t t = first; t < n; t += 12) {
      if (!std::isnan(x[t])) sample.push_back(x[t]);
    }
    loglogistic fit;
    if (!fit_loglogistic(sample, fit)) {
      out.fit_failed[c] = true;
      continue;
    }
    for (std::size_t t = first; t < n; t += 12) {
      if (std::isnan(x[t])) continue;
      // Clamping F to [Φ(-3.09), Φ(3.09)] bounds the index; at the bounds
      // themselves the quantile would lose the last digits of 3.09.
      const double f = loglogistic_cdf(fit, x[t]);
      double z;
      if (f <= p_low) {
        z = -index_bound;
      } else if (f >= p_high) {
        z = index_bound;
      } else {
        z = std::clamp(normal_quantile(f), -index_bound, index_bound);
      }
      out.index[t] = z;
    }
  }
}

}  // namespace spei
