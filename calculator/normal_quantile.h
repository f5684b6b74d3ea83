#pragma once

namespace spei {

// Standard normal quantile, 0 < p < 1.
double normal_quantile(double p);

// Standard normal distribution function.
double normal_cdf(double z);

}  // namespace spei
