#pragma once
// Units that read without complaint and still give numbers no climate has:
// ERA5's monthly precipitation in metres per day that says "m", and
// temperatures far outside what near-surface air reaches.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "import/source.h"

namespace tgrid::import {

// What in the file shows a precipitation variable in metres to be ERA5's
// monthly means of tp, which are metres per day; empty when nothing does.
std::string era5_daily_sign(const nc::file& f, int var);

// Throws input_error naming --pr-units m/day when the units come from the
// file, are metres, and the file carries a sign of ERA5's monthly means.
void refuse_era5_metres(const source& pr, double to_mm);

constexpr double air_min_degc = -90, air_max_degc = 60;

// Throws input_error when most of a cell's months, converted to degC, lie
// outside air_min_degc ... air_max_degc, naming the units and how they were read.
void check_air_temperature(const source& tas, const float* degc, std::size_t months,
                           int first_year, const std::string& cell);

// Below this median annual total (mm) precipitation read as an amount per
// month is more likely a rate per day: ERA5's monthly means give some 30 mm.
constexpr double least_median_annual_mm = 50;

// The annual totals of the cells written, for their median.
class precipitation_totals {
 public:
  void add(const float* mm, std::size_t months);
  // add() in two steps, the first on any thread: the annual total of a
  // cell's months, NaN where there are fewer than 12.
  static float annual_total(const float* mm, std::size_t months);
  void add_total(float annual) {
    if (!std::isnan(annual)) annual_.push_back(annual);
  }
  double median() const;  // NaN without cells

 private:
  std::vector<float> annual_;
};

// "warning: ..." when the median annual total is below least_median_annual_mm
// and the units, from the file, were read as an amount; else empty.
std::string low_precipitation_warning(const source& pr, double median_annual_mm);

}  // namespace tgrid::import
