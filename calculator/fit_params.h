#pragma once

#include <array>
#include <span>
#include <vector>

#include "flags.h"
#include "loglogistic.h"
#include "reference.h"
#include "series.h"
#include "station_file.h"

namespace spei {

// The Thornthwaite heat index of a record and the exponent made from it.
struct heat_terms {
  double index = 0.0;
  double exponent = 0.0;
};
heat_terms record_heat_terms(const station& s);

// Calendar month c's fit for one scale: the parameters when `ok`, and the
// number of defined values it was made on.
struct month_fit {
  loglogistic params{};
  int values = 0;
  bool ok = false;
};
using scale_fit = std::array<month_fit, 12>;

// Fewer values than this admit no fit.
constexpr int min_fit_values = 4;

// PET with the given heat terms and the water balance, once per cell.
void cell_balance(const station& s, const heat_terms& heat, std::vector<double>& pet,
                  std::vector<double>& balance);

// One scale: fits each calendar month on the reference period (the whole
// record when none), as compute_spei does, and gives the index, the fits and
// a flag per month. `index` and `flags` take balance.size() values.
void fit_scale(std::span<const double> balance, int start_year, int start_month, int scale,
               const reference_period& reference, std::span<double> index,
               std::span<value_flag> flags, scale_fit& fit);

// One scale from stored fits, without fitting.
void apply_scale(std::span<const double> balance, int start_month, int scale,
                 const scale_fit& fit, std::span<double> index, std::span<value_flag> flags);

// compute_spei with the fit and the flags kept: the same index bit for bit.
void compute_spei_fit(const station& s, int scale, const reference_period& reference,
                      spei_series& out, std::vector<value_flag>& flags, scale_fit& fit,
                      heat_terms& heat);

// The index of a record from stored heat terms and fits.
void compute_spei_from_fit(const station& s, int scale, const heat_terms& heat,
                           const scale_fit& fit, spei_series& out,
                           std::vector<value_flag>& flags);

}  // namespace spei
