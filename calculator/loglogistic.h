#pragma once

#include <span>

namespace spei {

// Three-parameter log-logistic distribution. beta < 0 (with alpha < 0) is the
// mirrored form of a left-skewed sample, bounded above by gamma.
struct loglogistic {
  double alpha;
  double beta;
  double gamma;
};

// Fits by unbiased probability-weighted moments; sorts `values` in place.
// False when no fit is possible: fewer than 4 values, a zero denominator,
// |beta| <= 1, or a non-finite parameter.
bool fit_loglogistic(std::span<double> values, loglogistic& fit);

double loglogistic_cdf(const loglogistic& fit, double x);

}  // namespace spei
