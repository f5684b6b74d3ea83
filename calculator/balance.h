#pragma once

#include <span>

namespace spei {

// D = P - PET month by month; NaN where either is missing.
void water_balance(std::span<const double> precip, std::span<const double> pet,
                   std::span<double> balance);

// x[t] = balance[t-scale+1] + ... + balance[t] for windows of `scale` months
// that are all present; NaN otherwise (the first scale-1 months included).
void accumulate(std::span<const double> balance, int scale, std::span<double> x);

}  // namespace spei
