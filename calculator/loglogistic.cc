#include "loglogistic.h"

#include <cmath>

#include "pwm.h"
#include "sort_values.h"

namespace spei {

bool fit_loglogistic(std::span<double> values, loglogistic& fit) {
  if (values.size() < 4) return false;
  sort_values(values);
  // Equal values make the denominator zero, but rounding in the moments
  // can leave a tiny one and with it a fit of pure noise.
  if (values.front() == values.back()) return false;
  const pwm w = unbiased_pwm(values);
  const double denominator = 6.0 * w.w1 - w.w0 - 6.0 * w.w2;
  if (denominator == 0.0) return false;
  const double beta = (2.0 * w.w1 - w.w0) / denominator;
  // Gamma(1 - 1/beta) has a pole at beta = 1 and none of the moments exist below.
  if (!(std::fabs(beta) > 1.0)) return false;
  const double g = std::tgamma(1.0 + 1.0 / beta) * std::tgamma(1.0 - 1.0 / beta);
  const double alpha = (w.w0 - 2.0 * w.w1) * beta / g;
  const double gamma = w.w0 - alpha * g;
  if (!std::isfinite(alpha) || !std::isfinite(beta) || !std::isfinite(gamma)) return false;
  fit = {alpha, beta, gamma};
  return true;
}

double loglogistic_cdf(const loglogistic& fit, double x) {
  const double r = (x - fit.gamma) / fit.alpha;
  if (std::isnan(r)) return r;
  if (r > 0.0) return 1.0 / (1.0 + std::pow(r, -fit.beta));
  // Outside the support: below the lower bound, or above the upper one.
  return fit.beta > 0.0 ? 0.0 : 1.0;
}

}  // namespace spei
