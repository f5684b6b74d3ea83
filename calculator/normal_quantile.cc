#include "normal_quantile.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "avx512.h"

namespace spei {

// Wichura (1988), algorithm AS 241, PPND16: rational approximations in three
// ranges of p, relative error about 1e-16.
double normal_quantile(double p) {
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r +
                 67265.770927008700853) * r + 45921.953931549871457) * r +
               13731.693765509461125) * r + 1971.5909503065514427) * r +
             133.14166789178437745) * r + 3.387132872796366608) /
           (((((((r * 5226.495278852545925 + 28729.085735721942674) * r +
                 39307.89580009271061) * r + 21213.794301586595867) * r +
               5394.1960214247511077) * r + 687.1870074920579083) * r +
             42.313330701600911252) * r + 1.0);
  }
  double r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
  double value;
  if (r <= 5.0) {
    r -= 1.6;
    value = (((((((r * 7.7454501427834140764e-4 + 0.0227238449892691845833) * r +
                  0.24178072517745061177) * r + 1.27045825245236838258) * r +
                3.64784832476320460504) * r + 5.7694972214606914055) * r +
              4.6303378461565452959) * r + 1.42343711074968357734) /
            (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r +
                  0.0151986665636164571966) * r + 0.14810397642748007459) * r +
                0.68976733498510000455) * r + 1.6763848301838038494) * r +
              2.05319162663775882187) * r + 1.0);
  } else {
    r -= 5.0;
    value = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r +
                  0.0012426609473880784386) * r + 0.026532189526576123093) * r +
                0.29656057182850489123) * r + 1.7848265399172913358) * r +
              5.4637849111641143699) * r + 6.6579046435011037772) /
            (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r +
                  1.8463183175100546818e-5) * r + 7.868691311456132591e-4) * r +
                0.0148753612908506148525) * r + 0.13692988092273580531) * r +
              0.59983220655588793769) * r + 1.0);
  }
  return q < 0.0 ? -value : value;
}

namespace {

#ifdef SPEI_AVX512

// c[0]·r^7 + c[1]·r^6 + ... + c[7] by Horner's rule, as the scalar code
// writes it: (r·c[0] + c[1])·r + c[2] ..., each product and sum rounded.
SPEI_AVX512_CODE inline __m512d polynomial(__m512d r, const double (&c)[8]) {
  __m512d acc = _mm512_set1_pd(c[0]);
  for (int k = 1; k < 8; ++k) acc = _mm512_add_pd(_mm512_mul_pd(acc, r), _mm512_set1_pd(c[k]));
  return acc;
}

// The central range of normal_quantile eight lanes at a time: the same
// operations in the same order, each rounded as the scalar one is (the
// library is built without contraction into fused multiply-adds). Lanes
// outside it, and beyond n, are left to the caller.
SPEI_AVX512_CODE __mmask8 central8(const double* p, std::size_t n, double* z) {
  static constexpr double numerator[8] = {
      2509.0809287301226727, 33430.575583588128105, 67265.770927008700853,
      45921.953931549871457, 13731.693765509461125, 1971.5909503065514427,
      133.14166789178437745, 3.387132872796366608};
  static constexpr double denominator[8] = {
      5226.495278852545925, 28729.085735721942674, 39307.89580009271061,
      21213.794301586595867, 5394.1960214247511077, 687.1870074920579083,
      42.313330701600911252, 1.0};
  const auto lanes = static_cast<__mmask8>((1u << n) - 1);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d q = _mm512_sub_pd(_mm512_mask_loadu_pd(half, lanes, p), half);
  const __m512d abs_q = _mm512_abs_pd(q);
  const __mmask8 central =
      _mm512_mask_cmp_pd_mask(lanes, abs_q, _mm512_set1_pd(0.425), _CMP_LE_OQ);
  const __m512d r = _mm512_sub_pd(_mm512_set1_pd(0.180625), _mm512_mul_pd(q, q));
  const __m512d num = polynomial(r, numerator), den = polynomial(r, denominator);
  _mm512_mask_storeu_pd(z, central, _mm512_div_pd(_mm512_mul_pd(q, num), den));
  return central;
}

#endif  // SPEI_AVX512

}  // namespace

void normal_quantiles(const double* p, std::size_t n, double* z) {
  for (std::size_t at = 0; at < n; at += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - at);
    unsigned done = 0;
#ifdef SPEI_AVX512
    if (have_avx512()) done = central8(p + at, m, z + at);
#endif
    for (std::size_t i = at; i < at + m; ++i)
      if (!(done >> (i - at) & 1)) z[i] = std::isnan(p[i]) ? p[i] : normal_quantile(p[i]);
  }
}

double normal_cdf(double z) {
  return 0.5 * std::erfc(-z / std::numbers::sqrt2);
}

}  // namespace spei
