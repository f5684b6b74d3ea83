#include "balance.h"

#include <cmath>
#include <limits>
#include <cstddef>

namespace spei {

void water_balance(std::span<const double> precip, std::span<const double> pet,
                   std::span<double> balance) {
  for (std::size_t t = 0; t < precip.size(); ++t) {
    const double d = precip[t] - pet[t];
    balance[t] = std::isfinite(d) ? d : std::numeric_limits<double>::quiet_NaN();
  }
}

void accumulate(std::span<const double> balance, int scale, std::span<double> x) {
  const std::size_t n = balance.size();
  const std::size_t k = static_cast<std::size_t>(scale);
  // Each window is summed afresh, oldest month first: a running sum would leave
  // rounding residue where the months cancel exactly (a dry cold season).
  std::size_t present = 0;  // months present at the end of the current window
  for (std::size_t t = 0; t < n; ++t) {
    present = std::isnan(balance[t]) ? 0 : present + 1;
    if (present < k) {
      x[t] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    double sum = 0.0;
    for (std::size_t j = t + 1 - k; j <= t; ++j) sum += balance[j];
    x[t] = sum;
  }
}

}  // namespace spei
