#pragma once

#include <array>
#include <vector>

#include "station_file.h"

namespace spei {

// The index of every month of one station's record.
struct spei_series {
  std::vector<double> pet;      // mm; NaN where the temperature is missing
  std::vector<double> balance;  // P - PET; NaN where missing
  std::vector<double> index;    // in [-3.09, 3.09]; NaN where undefined
  // Calendar months (0 = January) that occur in the record but got no fit.
  std::array<bool, 12> fit_failed{};
};

constexpr double index_bound = 3.09;

void compute_spei(const station& s, int scale, spei_series& out);

}  // namespace spei
