#include "import/scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "common/text.h"

namespace tgrid::import {

namespace {

// Chunked (often compressed) variables are held whole, as floats, when both
// take at most whole_budget bytes, so that every chunk is decompressed once;
// others are read in bands of the outer axis of at most band_budget bytes.
constexpr std::size_t whole_budget = std::size_t(3) << 30;
constexpr std::size_t band_budget = std::size_t(1) << 30;
constexpr int max_years = 150;

std::string coordinate_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

std::string exact_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

long tenths(float v) {
  double x = static_cast<double>(v) * 10.0;
  return static_cast<long>(x < 0 ? x - 0.5 : x + 0.5);
}

std::string same_axes(const source& a, const source& b) {
  if (a.stations != b.stations)
    return std::string("one is a grid, the other a station collection");
  const char* lat_word = a.stations ? "station latitudes" : "latitudes";
  const char* lon_word = a.stations ? "station longitudes" : "longitudes";
  if (a.lat.size() != b.lat.size())
    return std::to_string(a.lat.size()) + " against " + std::to_string(b.lat.size()) + " " +
           lat_word;
  if (a.lon.size() != b.lon.size())
    return std::to_string(a.lon.size()) + " against " + std::to_string(b.lon.size()) + " " +
           lon_word;
  if (!a.stations) return "";  // grid axes are matched value by value in read_on_axes_of
  for (std::size_t i = 0; i < a.lat.size(); ++i)
    if (a.lat[i] != b.lat[i])
      return std::string(lat_word) + " differ at index " + std::to_string(i) + " (" +
             exact_text(a.lat[i]) + " and " + exact_text(b.lat[i]) + ")";
  for (std::size_t i = 0; i < a.lon.size(); ++i)
    if (a.lon[i] != b.lon[i])
      return std::string(lon_word) + " differ at index " + std::to_string(i) + " (" +
             exact_text(a.lon[i]) + " and " + exact_text(b.lon[i]) + ")";
  return "";
}

std::pair<int, int> whole_years(const source& s) {
  long first = static_cast<long>(s.first_year) * 12 + (s.first_month - 1);
  long last = first + static_cast<long>(s.months) - 1;
  int fy = static_cast<int>((first + 11) / 12);
  int ly = static_cast<int>((last + 1) / 12) - 1;
  return {fy, ly};
}

}  // namespace

struct prepared_inputs::state {
  explicit state(const import_options& opt);

  units::system unit_db;
  std::optional<source> tas, pr;
  int first = 0, last = 0;
  std::size_t nt = 0, t0_tas = 0, t0_pr = 0;
  std::size_t rows = 0, cols = 0, band_rows = 0;
};

prepared_inputs::state::state(const import_options& opt) {
  if (opt.tas.empty()) throw input_error("no temperature file given (--tas)");
  if (opt.pr.empty()) throw input_error("no precipitation file given (--pr)");
  const std::string tas_file = opt.tas[0].string(), pr_file = opt.pr[0].string();
  tas.emplace(quantity::temperature, source_options{opt.tas[0], opt.tas_var, opt.tas_units},
              unit_db);
  pr.emplace(quantity::precipitation, source_options{opt.pr[0], opt.pr_var, opt.pr_units},
             unit_db);

  std::string why = same_axes(*tas, *pr);
  if (why.empty()) why = pr->read_on_axes_of(*tas);
  if (!why.empty())
    throw input_error(tas_file + " and " + pr_file + " are not on the same " +
                      (tas->stations ? "stations" : "grid") + ": " + why);
  if (tas->cal != pr->cal)
    throw input_error(tas_file + " and " + pr_file + " have different calendars ('" +
                      tas->calendar_text + "' and '" + pr->calendar_text + "')");

  auto [tf, tl] = whole_years(*tas);
  auto [pf, pl] = whole_years(*pr);
  first = std::max(tf, pf);
  last = std::min(tl, pl);
  if (first > last)
    throw input_error(tas_file + " (" + month_text(tas->first_year, tas->first_month) + ", " +
                      std::to_string(tas->months) + " months) and " + pr_file + " (" +
                      month_text(pr->first_year, pr->first_month) + ", " +
                      std::to_string(pr->months) + " months) have no whole calendar year in common");
  if (opt.years) {
    if (opt.years->first < first || opt.years->second > last)
      throw input_error("--years " + std::to_string(opt.years->first) + ":" +
                        std::to_string(opt.years->second) + " is not within " +
                        std::to_string(first) + "-" + std::to_string(last) +
                        ", the whole years both files hold");
    first = opt.years->first;
    last = opt.years->second;
  }
  const int nyears = last - first + 1;
  if (nyears > max_years)
    throw input_error("the files have " + std::to_string(nyears) + " whole years in common (" +
                      std::to_string(first) + "-" + std::to_string(last) + "); a run takes at most " +
                      std::to_string(max_years) + ": choose them with --years FIRST:LAST");
  nt = static_cast<std::size_t>(nyears) * 12;
  auto start_index = [&](const source& s) {
    return static_cast<std::size_t>(static_cast<long>(first) * 12 -
                                    (static_cast<long>(s.first_year) * 12 + s.first_month - 1));
  };
  t0_tas = start_index(*tas);
  t0_pr = start_index(*pr);

  rows = tas->outer_length();
  cols = tas->inner_length();
  const std::size_t row_floats = std::max<std::size_t>(1, cols * nt);
  band_rows = rows;
  if (!(tas->chunked() || pr->chunked()) ||
      row_floats * 2 * sizeof(float) * rows > whole_budget) {
    // The raw values of one variable's band in double beside both in float.
    band_rows = std::max<std::size_t>(
        1, band_budget / (row_floats * (sizeof(double) + 2 * sizeof(float))));
    const std::size_t chunk = std::max(tas->outer_chunk(), pr->outer_chunk());
    if (band_rows > chunk) band_rows -= band_rows % chunk;
  }
}

prepared_inputs::prepared_inputs(std::unique_ptr<state> s) : s_(std::move(s)) {}
prepared_inputs::~prepared_inputs() = default;

std::unique_ptr<prepared_inputs> prepare_inputs(const import_options& opt) {
  return std::make_unique<prepared_inputs>(std::make_unique<prepared_inputs::state>(opt));
}

int first_year(const prepared_inputs& in) { return in.get().first; }
int last_year(const prepared_inputs& in) { return in.get().last; }
std::size_t months(const prepared_inputs& in) { return in.get().nt; }
const source& temperature(const prepared_inputs& in) { return *in.get().tas; }
const source& precipitation(const prepared_inputs& in) { return *in.get().pr; }
std::size_t outer_length(const prepared_inputs& in) { return in.get().rows; }
std::size_t inner_length(const prepared_inputs& in) { return in.get().cols; }

std::string left_out_text(const scan_summary& n) {
  const long left = n.all_missing + n.some_missing + n.one_variable;
  return std::to_string(left) + " (all missing " + std::to_string(n.all_missing) +
         ", some missing " + std::to_string(n.some_missing) + ", only one variable present " +
         std::to_string(n.one_variable) + ")";
}

scan_summary scan_cells(prepared_inputs& inputs, cell_sink& sink,
                        const std::function<void(double)>& progress) {
  prepared_inputs::state& in = inputs.get();
  const source& tas = *in.tas;
  const source& pr = *in.pr;
  const std::size_t nt = in.nt, rows = in.rows, cols = in.cols;
  auto cell_name = [&](std::size_t lat_i, std::size_t lon_i, std::size_t station) {
    if (tas.stations)
      return "station " + std::to_string(station) + " (lon " + coordinate_text(tas.lon[station]) +
             ", lat " + coordinate_text(tas.lat[station]) + ")";
    return "the cell at lon " + coordinate_text(tas.lon[lon_i]) + ", lat " +
           coordinate_text(tas.lat[lat_i]) + " (lat_index " + std::to_string(lat_i) +
           ", lon_index " + std::to_string(lon_i) + ")";
  };
  // Each band is read twice (temperature, precipitation) over nt months.
  auto tell = [&](std::size_t row0, std::size_t band, int variable, std::size_t done_months) {
    if (!progress || rows == 0 || nt == 0) return;
    double part = (variable + static_cast<double>(done_months) / static_cast<double>(nt)) / 2.0;
    progress((static_cast<double>(row0) + part * static_cast<double>(band)) /
             static_cast<double>(rows));
  };

  scan_summary n;
  std::vector<long> tenths_t(nt), tenths_p(nt);
  std::vector<double> raw;
  std::vector<float> tv, pv;
  cell_record rec{};
  for (std::size_t row0 = 0; row0 < rows; row0 += in.band_rows) {
    const std::size_t band = std::min(in.band_rows, rows - row0);
    tas.read_band(row0, band, in.t0_tas, nt, raw, tv,
                  [&](std::size_t k) { tell(row0, band, 0, k); });
    pr.read_band(row0, band, in.t0_pr, nt, raw, pv,
                 [&](std::size_t k) { tell(row0, band, 1, k); });
    for (std::size_t o = 0; o < band; ++o)
      for (std::size_t i = 0; i < cols; ++i) {
        const float* t = tv.data() + (o * cols + i) * nt;
        const float* p = pv.data() + (o * cols + i) * nt;
        std::size_t t_missing = 0, p_missing = 0;
        for (std::size_t k = 0; k < nt; ++k) {
          t_missing += std::isnan(t[k]);
          p_missing += std::isnan(p[k]);
        }
        if (t_missing == nt && p_missing == nt) {
          ++n.all_missing;
          continue;
        }
        if (t_missing == nt || p_missing == nt) {
          ++n.one_variable;
          continue;
        }
        if (t_missing || p_missing) {
          ++n.some_missing;
          continue;
        }
        const std::size_t outer = row0 + o;
        std::size_t lat_i = 0, lon_i = 0, station = 0;
        if (tas.stations) station = outer;
        else if (tas.lat_outer) lat_i = outer, lon_i = i;
        else lon_i = outer, lat_i = i;
        for (std::size_t k = 0; k < nt; ++k) {
          tenths_t[k] = tenths(t[k]);
          tenths_p[k] = tenths(p[k]);
          const int year = in.first + static_cast<int>(k / 12);
          const int month = static_cast<int>(k % 12) + 1;
          if (tenths_t[k] < -999 || tenths_t[k] > 9999) {
            char v[32];
            std::snprintf(v, sizeof v, "%.1f", static_cast<double>(t[k]));
            throw input_error(tas.file.path().string() + ": variable '" + tas.var_name + "', " +
                              cell_name(lat_i, lon_i, station) + ", " + month_text(year, month) +
                              ": " + v + " degC is outside -99.9 ... 999.9, which the tile "
                              "grids' f6.1 field holds");
          }
          if (tenths_p[k] < -9999 || tenths_p[k] > 99999) {
            char v[32];
            std::snprintf(v, sizeof v, "%.1f", static_cast<double>(p[k]));
            throw input_error(pr.file.path().string() + ": variable '" + pr.var_name + "', " +
                              cell_name(lat_i, lon_i, station) + ", " + month_text(year, month) +
                              ": " + v + " mm does not fit the tile grids' f6.1 field "
                              "(at most 9999.9 mm in a month)");
          }
        }
        rec.cell = n.written + 1;
        rec.lon_value = tas.stations ? tas.lon[station] : tas.lon[lon_i];
        rec.lat_value = tas.stations ? tas.lat[station] : tas.lat[lat_i];
        rec.lon = coordinate_text(rec.lon_value);
        rec.lat = coordinate_text(rec.lat_value);
        if (tas.stations) rec.index = {static_cast<long>(station)};
        else rec.index = {static_cast<long>(lat_i), static_cast<long>(lon_i)};
        rec.outer = outer;
        rec.inner = i;
        rec.tas_tenths = tenths_t.data();
        rec.pr_tenths = tenths_p.data();
        sink.cell(rec);
        ++n.written;
      }
    tell(row0 + band, 0, 0, 0);
  }
  return n;
}

}  // namespace tgrid::import
