#pragma once

#include <cstddef>

namespace spei {

// Standard normal quantile, 0 < p < 1.
double normal_quantile(double p);

// normal_quantile of each of the n values of p, into z: the same numbers,
// several at once where the processor allows. A NaN gives itself.
void normal_quantiles(const double* p, std::size_t n, double* z);

// Standard normal distribution function.
double normal_cdf(double z);

}  // namespace spei
