/*
 * Weighs file metadata and converted values against what a climate allows, and either throws
 * input_error or returns a warning text. The refusal of metres needs only metadata, the
 * temperature check one cell's converted months, and the low-rain warning the median of the totals
 * added, so it has to come after the cells. Units given by the user silence both precipitation
 * checks, but only change the wording of the temperature one. scan_cells runs annual_total and
 * check_air_temperature on several threads, which works because neither touches shared state;
 * add_total grows a vector and stays in its single ordered loop.
 */
#include "import/plausible.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace tgrid::import {

namespace {

// A failed inquiry yields no names, or skips that one name, so an unreadable attribute counts as
// no sign instead of an error.
std::vector<std::string> attribute_names(const nc::file& f, int var) {
  int n = 0;
  if (nc_inq_varnatts(f.id(), var, &n) != NC_NOERR) return {};
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    char name[NC_MAX_NAME + 1] = {};
    if (nc_inq_attname(f.id(), var, i, name) == NC_NOERR) names.emplace_back(name);
  }
  return names;
}

bool has_grib_attributes(const nc::file& f, int var) {
  for (const auto& name : attribute_names(f, var))
    if (name.rfind("GRIB_", 0) == 0) return true;
  return false;
}

}  // namespace

// The first match wins, and its text is put after "with" in the message of refuse_era5_metres.
std::string era5_daily_sign(const nc::file& f, int var) {
  const std::string step = f.text_attribute(var, "GRIB_stepType").value_or("");
  if (step.rfind("avg", 0) == 0) return "GRIB_stepType = \"" + step + "\"";
  const std::string history = f.text_attribute(NC_GLOBAL, "history").value_or("");
  if (history.find("grib_to_netcdf") != std::string::npos) return "a grib_to_netcdf history";
  if (history.find("cfgrib") != std::string::npos) return "a cfgrib history";
  if (has_grib_attributes(f, var)) return "GRIB_ attributes";
  if (f.variable_name(var) == "tp") return "the name 'tp'";
  if (lower(f.text_attribute(var, "long_name").value_or("")) == "total precipitation")
    return "long_name \"Total precipitation\"";
  return "";
}

void refuse_era5_metres(const source& pr, double to_mm) {
  if (pr.units_given || std::fabs(to_mm - 1000) > 1e-9) return;
  const std::string sign = era5_daily_sign(pr.file, pr.var);
  if (sign.empty()) return;
  throw input_error(pr.file.path().string() + ": variable '" + pr.var_name + "': units '" +
                    pr.units_text + "' with " + sign +
                    ": ERA5's monthly means of total precipitation are metres per day, and "
                    "read as metres a month would keep about 1/30 of its rain; give "
                    "--pr-units m/day (or --pr-units m when the values are monthly totals)");
}

void check_air_temperature(const source& tas, const float* degc, std::size_t months,
                           int first_year, const std::string& cell) {
  std::size_t outside = 0, first = months;
  // The negated range test counts NaN as outside too.
  for (std::size_t k = 0; k < months; ++k)
    if (!(degc[k] >= air_min_degc && degc[k] <= air_max_degc)) {
      ++outside;
      if (first == months) first = k;
    }
  // Exactly half outside still passes: of 12 months, 6 pass and 7 throw. Zero months also return
  // here, so `first` is a valid index below.
  if (2 * outside <= months) return;
  char value[64];
  // Assumes degc[0] is a January: with first_year 1990, index 14 is March 1991.
  std::snprintf(value, sizeof value, "%.1f degC in %s", static_cast<double>(degc[first]),
                month_text(first_year + static_cast<int>(first / 12),
                           static_cast<int>(first % 12) + 1).c_str());
  const std::string units = tas.units_given ? "--tas-units '" + tas.units_text + "'"
                                            : "its units attribute '" + tas.units_text + "'";
  throw input_error(tas.file.path().string() + ": variable '" + tas.var_name + "', " + cell +
                    ": " + std::to_string(outside) + " of " + std::to_string(months) +
                    " months are outside -90 ... 60 degC, no near-surface air temperature (" +
                    value + "), with " + units + " read as " + tas.units_read_as +
                    (tas.units_given ? "" : "; give the right ones with --tas-units"));
}

// Scales the sum to a mean year: 18 months totalling 900 mm give 600.
float precipitation_totals::annual_total(const float* mm, std::size_t months) {
  if (months < 12) return NAN;
  double sum = 0;
  for (std::size_t k = 0; k < months; ++k) sum += mm[k];
  return static_cast<float>(sum * 12 / static_cast<double>(months));
}

void precipitation_totals::add(const float* mm, std::size_t months) {
  add_total(annual_total(mm, months));
}

// nth_element reorders, hence the copy. An even count gives the upper middle value: 10, 20, 30, 40
// give 30.
double precipitation_totals::median() const {
  if (annual_.empty()) return NAN;
  std::vector<float> v = annual_;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

std::string low_precipitation_warning(const source& pr, double median_annual_mm) {
  // Written as a negated "less than" so that the NaN median of no cells gives no warning.
  if (pr.units_given || pr.is_rate() || !(median_annual_mm < least_median_annual_mm)) return "";
  char total[32];
  std::snprintf(total, sizeof total, "%.1f", median_annual_mm);
  return "warning: " + pr.file.path().string() + ": variable '" + pr.var_name +
         "': the median annual total of the cells written is " + total + " mm, with units '" +
         pr.units_text + "' read as an amount per month; if they are a rate per day (ERA5's "
         "monthly means of tp are metres per day) import again with --pr-units m/day (or "
         "mm/day)";
}

}  // namespace tgrid::import
