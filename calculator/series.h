#pragma once

#include <array>
#include <vector>

#include "reference.h"
#include "station_file.h"

namespace spei {

// The index of every month of one station's record.
struct spei_series {
  std::vector<double> pet;      // mm; NaN where the temperature is missing
  std::vector<double> balance;  // P - PET; NaN where missing
  std::vector<double> index;    // in [-3.09, 3.09]; NaN where undefined
  // Calendar months (0 = January) that occur in the record but got no fit.
  std::array<bool, 12> fit_failed{};
  // Defined values each calendar month was fitted on.
  std::array<int, 12> fit_values{};
};

constexpr double index_bound = 3.09;

// The fit is made on the reference period's months only, when one is given.
void compute_spei(const station& s, int scale, spei_series& out,
                  const reference_period& reference = {});

// The two halves of compute_spei, so that many scales share one PET and
// balance: the PET and balance of the record, then the index of one scale
// from out.balance.
void compute_balance(const station& s, spei_series& out);
void compute_index(const station& s, int scale, spei_series& out,
                   const reference_period& reference = {});

}  // namespace spei
