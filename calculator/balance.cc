#include "balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstddef>

#include "avx512.h"

namespace spei {

namespace {

#ifdef SPEI_AVX512

// Sixteen windows side by side, in two registers of eight; returns where
// the windows left to the caller start.
SPEI_AVX512_CODE std::size_t sixteen_windows(const double* balance, std::size_t n,
                                             std::size_t k, std::size_t t, double* x) {
  for (; t + 16 <= n; t += 16) {
    const double* b = balance + (t + 1 - k);
    __m512d low = _mm512_setzero_pd(), high = _mm512_setzero_pd();
    for (std::size_t j = 0; j < k; ++j) {
      low = _mm512_add_pd(low, _mm512_loadu_pd(b + j));
      high = _mm512_add_pd(high, _mm512_loadu_pd(b + j + 8));
    }
    _mm512_storeu_pd(x + t, low);
    _mm512_storeu_pd(x + t + 8, high);
  }
  return t;
}

#endif  // SPEI_AVX512

}  // namespace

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
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each window is summed afresh, oldest month first: a running sum would leave
  // rounding residue where the months cancel exactly (a dry cold season).
  // Sixteen windows side by side where the processor has AVX-512, and then
  // eight, each its own sum in that order, in vector registers.
  if (k == 0) {  // empty windows
    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    return;
  }
  std::size_t t = k - 1;
  for (std::size_t s = 0; s < std::min(t, n); ++s) x[s] = nan;
#ifdef SPEI_AVX512
  if (have_avx512()) t = sixteen_windows(balance.data(), n, k, t, x.data());
#endif
  using pair = double __attribute__((vector_size(16)));  // two windows in one register
  constexpr std::size_t lanes = 8;
  for (; t + lanes <= n; t += lanes) {
    const double* b = balance.data() + (t + 1 - k);
    pair sum[lanes / 2] = {};
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < lanes / 2; ++i) {
        pair v;
        std::memcpy(&v, b + j + 2 * i, sizeof v);
        sum[i] += v;
      }
    }
    std::memcpy(x.data() + t, sum, sizeof sum);
  }
  for (; t < n; ++t) {
    double sum = 0.0;
    for (std::size_t j = t + 1 - k; j <= t; ++j) sum += balance[j];
    x[t] = sum;
  }
  // A window with a month missing has no sum.
  std::size_t present = 0;  // months present at the end of the current window
  for (t = 0; t < n; ++t) {
    present = std::isnan(balance[t]) ? 0 : present + 1;
    if (present < k) x[t] = nan;
  }
}

}  // namespace spei
