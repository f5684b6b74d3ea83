#include "import/scan.h"

#include <glob.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/errors.h"
#include "common/tarnovex_contract.h"
#include "common/text.h"
#include "common/threads.h"
#include "import/plausible.h"

namespace tgrid::import {

namespace {

// Chunked (often compressed) variables are held whole, as floats, when both
// take at most whole_budget bytes, so that every chunk is decompressed once;
// others are read in bands of the outer axis of at most band_budget bytes.
constexpr std::size_t whole_budget = std::size_t(3) << 30;
// Small enough that the first cells go on while the rest is read.
constexpr std::size_t band_budget = std::size_t(64) << 20;
// The years one tarnovex run takes, so that every tile can be run.
constexpr int max_years = tarnovex_max_years;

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

// Values past what any f6.1 field holds come out as +-1e9, which the range
// checks then refuse (converting inf or 1e30 to long would be undefined).
long tenths(float v) {
  double x = static_cast<double>(v) * 10.0;
  if (!(std::fabs(x) < 1e9)) return x < 0 ? -1000000000L : 1000000000L;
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

// One variable over one or more files joined along time, in time order.
struct series {
  std::vector<std::unique_ptr<source>> parts;
  long first = 0, end = 0;  // month numbers (year * 12 + month - 1), end one past the last

  const source& head() const { return *parts.front(); }
  std::string files() const {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p->file.path().string();
    return s;
  }
  // Months [from, from + nt) by month number, cells of outer rows [row0, row0 + rows).
  void read_band(std::size_t row0, std::size_t rows, long from, std::size_t nt,
                 band_scratch& raw, std::vector<float>& buf, std::vector<float>& part_buf,
                 const std::function<void(std::size_t)>& step, unsigned threads,
                 task_pool* pool) const {
    if (parts.size() == 1) {
      head().read_band(row0, rows, static_cast<std::size_t>(from - head().first_month_number()),
                       nt, raw, buf, step, threads, pool);
      return;
    }
    const std::size_t cells = rows * head().inner_length();
    buf.assign(cells * nt, 0.0f);
    std::size_t done = 0;
    for (const auto& part : parts) {
      const source& p = *part;
      const long lo = std::max(from, p.first_month_number());
      const long hi = std::min(from + static_cast<long>(nt), p.end_month_number());
      if (lo >= hi) continue;
      const std::size_t n = static_cast<std::size_t>(hi - lo), at = static_cast<std::size_t>(lo - from);
      p.read_band(row0, rows, static_cast<std::size_t>(lo - p.first_month_number()), n, raw,
                  part_buf, [&](std::size_t k) {
                    if (step) step(done + k);
                  }, threads, pool);
      for (std::size_t c = 0; c < cells; ++c)
        std::copy_n(part_buf.data() + c * n, n, buf.data() + c * nt + at);
      done += n;
    }
  }
};

std::string month_of(long m) { return month_text(static_cast<int>(m / 12), static_cast<int>(m % 12) + 1); }

// Opens every file of one variable, checks each against `axes` (the first
// temperature file; its own first file when null) and joins them along time.
series open_series(quantity q, const std::vector<std::filesystem::path>& files,
                   const source_options& base, const units::system& units, const source* axes) {
  series s;
  for (const auto& f : files) {
    source_options o = base;
    o.file = f;
    s.parts.push_back(std::make_unique<source>(q, o, units));
  }
  std::stable_sort(s.parts.begin(), s.parts.end(), [](const auto& a, const auto& b) {
    return a->first_month_number() < b->first_month_number();
  });
  const source& ref = axes ? *axes : s.head();
  for (auto& part : s.parts) {
    source& p = *part;
    if (&p == &ref) continue;
    std::string why = same_axes(ref, p);
    if (why.empty()) why = p.read_on_axes_of(ref);
    if (!why.empty())
      throw input_error(ref.file.path().string() + " and " + p.file.path().string() +
                        " are not on the same " + (ref.stations ? "stations" : "grid") + ": " + why);
    if (p.cal != ref.cal)
      throw input_error(ref.file.path().string() + " and " + p.file.path().string() +
                        " have different calendars ('" + ref.calendar_text + "' and '" +
                        p.calendar_text + "')");
  }
  for (std::size_t k = 1; k < s.parts.size(); ++k) {
    const source& a = *s.parts[k - 1];
    const source& b = *s.parts[k];
    const long a_last = a.end_month_number() - 1, b_first = b.first_month_number();
    if (b_first <= a_last)
      throw input_error(a.file.path().string() + " (" + month_of(a.first_month_number()) + " to " +
                        month_of(a_last) + ") and " + b.file.path().string() + " (" +
                        month_of(b_first) + " to " + month_of(b.end_month_number() - 1) +
                        ") overlap; give each month in one file only");
    if (b_first > a_last + 1)
      throw input_error(a.file.path().string() + " ends in " + month_of(a_last) + " and " +
                        b.file.path().string() + " begins in " + month_of(b_first) + ": " +
                        month_of(a_last + 1) + (b_first > a_last + 2 ? " to " + month_of(b_first - 1) : "") +
                        " are missing between them");
  }
  s.first = s.head().first_month_number();
  s.end = s.parts.back()->end_month_number();
  return s;
}

std::pair<int, int> whole_years(const series& s) {
  int fy = static_cast<int>((s.first + 11) / 12);
  int ly = static_cast<int>(s.end / 12) - 1;
  return {fy, ly};
}

}  // namespace

struct prepared_inputs::state {
  explicit state(const import_options& opt);

  units::system unit_db;
  series tas, tasmin, pr;  // tasmin only with --tasmax/--tasmin: then tas is the maximum
  bool averaged = false;
  int first = 0, last = 0;
  std::size_t nt = 0, after = 0, filled = 0;
  std::size_t rows = 0, cols = 0, band_rows = 0;
  task_pool* pool = nullptr;
};

prepared_inputs::state::state(const import_options& opt) {
  averaged = opt.tasmax || opt.tasmin;
  if (averaged && !opt.tas.empty())
    throw input_error("--tas and --tasmax/--tasmin both given: give one or the other");
  if (averaged && !(opt.tasmax && opt.tasmin))
    throw input_error(std::string("--") + (opt.tasmax ? "tasmax" : "tasmin") + " without --" +
                      (opt.tasmax ? "tasmin" : "tasmax") + ": the mean needs both");
  if (!averaged && opt.tas.empty()) throw input_error("no temperature file given (--tas)");
  if (opt.pr.empty()) throw input_error("no precipitation file given (--pr)");
  const source_options tas_base{{}, opt.tas_var, opt.tas_units, opt.tas_is_mean};
  if (averaged) {
    tas = open_series(quantity::tasmax, {*opt.tasmax}, {{}, {}, opt.tas_units}, unit_db, nullptr);
    tasmin = open_series(quantity::tasmin, {*opt.tasmin}, {{}, {}, opt.tas_units}, unit_db,
                         &tas.head());
  } else {
    tas = open_series(quantity::temperature, opt.tas, tas_base, unit_db, nullptr);
  }
  pr = open_series(quantity::precipitation, opt.pr, {{}, opt.pr_var, opt.pr_units}, unit_db,
                   &tas.head());
  if (tas.head().stations) tas.parts.front()->read_station_ids();
  const source& t = tas.head();

  auto [tf, tl] = whole_years(tas);
  auto [pf, pl] = whole_years(pr);
  first = std::max(tf, pf);
  last = std::min(tl, pl);
  if (averaged) {
    auto [nf, nl] = whole_years(tasmin);
    first = std::max(first, nf);
    last = std::min(last, nl);
  }
  auto span = [](const series& s) {
    return s.files() + " (" + month_of(s.first) + ", " + std::to_string(s.end - s.first) + " months)";
  };
  if (opt.months_before_first_year) {
    long held = std::max(tas.first, pr.first);
    if (averaged) held = std::max(held, tasmin.first);
    if (held < first * 12L && first <= last + 1) {
      filled = static_cast<std::size_t>(held - (first - 1) * 12L);
      --first;
    }
  }
  if (first > last)
    throw input_error(span(tas) + (averaged ? ", " + span(tasmin) : "") + " and " + span(pr) +
                      " have no whole calendar year in common");
  const int files_last = last;
  if (opt.years) {
    if (opt.years->first < first || opt.years->second > last)
      throw input_error("--years " + std::to_string(opt.years->first) + ":" +
                        std::to_string(opt.years->second) + " is not within " +
                        std::to_string(first) + "-" + std::to_string(last) +
                        ", the whole years both files hold");
    if (opt.years->first != first) filled = 0;
    first = opt.years->first;
    last = opt.years->second;
  }
  const int nyears = last - first + 1;
  if (nyears > max_years)
    throw input_error("the files have " + std::to_string(nyears) + " whole years in common (" +
                      std::to_string(first) + "-" + std::to_string(last) + "); a run takes at most " +
                      std::to_string(max_years) + ": choose them with --years FIRST:LAST");
  if (nyears < opt.fewest_years)
    throw input_error(std::string(opt.years ? "--years gives " : "the files have ") +
                      std::to_string(nyears) + (nyears == 1 ? " whole year" : " whole years") +
                      (opt.years ? "" : " in common") + " (" + std::to_string(first) + "-" +
                      std::to_string(last) + "); the index needs at least " +
                      std::to_string(min_years) + " (" + std::to_string(min_years) +
                      " values of each calendar month to fit)");
  nt = static_cast<std::size_t>(nyears) * 12;
  if (opt.months_after_last_year && last == files_last) {
    long end = std::min(tas.end, pr.end);
    if (averaged) end = std::min(end, tasmin.end);
    const long whole_end = (last + 1) * 12L;
    if (end > whole_end) after = static_cast<std::size_t>(std::min(end - whole_end, 11L));
    nt += after;
  }

  rows = t.outer_length();
  cols = t.inner_length();
  bool chunked = false;
  std::size_t chunk = 1;
  for (const series* s : {&tas, &tasmin, &pr})
    for (const auto& p : s->parts) {
      chunked = chunked || p->chunked();
      chunk = std::max(chunk, p->outer_chunk());
    }
  const std::size_t row_floats = std::max<std::size_t>(1, cols * nt);
  const std::size_t held = averaged ? 3 : 2;
  band_rows = rows;
  if (!chunked || row_floats * held * sizeof(float) * rows > whole_budget) {
    // The raw values of one variable's band in double beside all in float.
    band_rows = std::max<std::size_t>(
        1, band_budget / (row_floats * (sizeof(double) + (held + 1) * sizeof(float))));
    // At least eight bands where the rows allow: the first band's cells go on
    // while the rest are read.
    band_rows = std::min(band_rows, std::max<std::size_t>(1, (rows + 7) / 8));
    if (band_rows > chunk) band_rows -= band_rows % chunk;
  }
}

prepared_inputs::prepared_inputs(std::unique_ptr<state> s) : s_(std::move(s)) {}
prepared_inputs::~prepared_inputs() = default;

std::unique_ptr<prepared_inputs> prepare_inputs(const import_options& opt) {
  // Every one of these ends up in a work directory's file or an output's
  // attributes: refused before any file is opened.
  for (const auto* files : {&opt.tas, &opt.pr})
    for (const auto& f : *files) refuse_control_characters("the input file", f.string());
  for (const auto* f : {&opt.tasmax, &opt.tasmin})
    if (*f) refuse_control_characters("the input file", (*f)->string());
  for (const auto* v : {&opt.tas_var, &opt.pr_var, &opt.tas_units, &opt.pr_units})
    if (*v) refuse_control_characters("the value", **v);
  return std::make_unique<prepared_inputs>(std::make_unique<prepared_inputs::state>(opt));
}

int first_year(const prepared_inputs& in) { return in.get().first; }
int last_year(const prepared_inputs& in) { return in.get().last; }
std::size_t months(const prepared_inputs& in) { return in.get().nt; }
std::size_t months_after_last_year(const prepared_inputs& in) { return in.get().after; }
std::size_t months_filled_before(const prepared_inputs& in) { return in.get().filled; }
const source& temperature(const prepared_inputs& in) { return in.get().tas.head(); }
const source& precipitation(const prepared_inputs& in) { return in.get().pr.head(); }
std::size_t outer_length(const prepared_inputs& in) { return in.get().rows; }
std::size_t inner_length(const prepared_inputs& in) { return in.get().cols; }
void use_pool(prepared_inputs& in, task_pool* pool) { in.get().pool = pool; }

std::string left_out_text(const scan_summary& n) {
  const long left = n.all_missing + n.some_missing + n.one_variable;
  return std::to_string(left) + " (all missing " + std::to_string(n.all_missing) +
         ", some missing " + std::to_string(n.some_missing) + ", only one variable present " +
         std::to_string(n.one_variable) + ")";
}

namespace {

// Where a cell of the band sits: its outer and inner position and its
// indices in the source.
struct place {
  std::size_t outer, inner, lat_i = 0, lon_i = 0, station = 0;
  place(const source& tas, std::size_t o, std::size_t i) : outer(o), inner(i) {
    if (tas.stations) station = o;
    else if (tas.lat_outer) lat_i = o, lon_i = i;
    else lon_i = o, lat_i = i;
  }
  std::vector<long> index(const source& tas) const {
    if (tas.stations) return {static_cast<long>(station)};
    return {static_cast<long>(lat_i), static_cast<long>(lon_i)};
  }
  double lon(const source& tas) const { return tas.stations ? tas.lon[station] : tas.lon[lon_i]; }
  double lat(const source& tas) const { return tas.stations ? tas.lat[station] : tas.lat[lat_i]; }
  std::string name(const source& tas) const {
    if (tas.stations)
      return "station " + std::to_string(station) + " (lon " + coordinate_text(lon(tas)) +
             ", lat " + coordinate_text(lat(tas)) + ")";
    return "the cell at lon " + coordinate_text(lon(tas)) + ", lat " + coordinate_text(lat(tas)) +
           " (lat_index " + std::to_string(lat_i) + ", lon_index " + std::to_string(lon_i) + ")";
  }
};

// Why a cell with missing months is left out (counted in `n`), or "" when it
// has every month of both variables.
std::string missing_reason(std::size_t t_missing, std::size_t p_missing, std::size_t nt,
                           scan_summary& n) {
  if (!t_missing && !p_missing) return "";
  if (t_missing == nt && p_missing == nt) {
    ++n.all_missing;
    return "all months missing";
  }
  if (t_missing == nt || p_missing == nt) {
    ++n.one_variable;
    return t_missing == nt ? "no temperature" : "no precipitation";
  }
  ++n.some_missing;
  return std::to_string(t_missing) + " of " + std::to_string(nt) +
         " months missing in temperature, " + std::to_string(p_missing) + " in precipitation";
}

// What a band's cell needs before it is handed on, worked out on any thread.
struct cell_state {
  std::size_t t_missing = 0, p_missing = 0;
  bool plausible = false;  // the air temperature check passes
  bool in_tenths = false;  // its values replaced by their tenths, every one fitting
  float annual = 0;        // its annual precipitation total
};

// Tenths of degC and of mm that the tile grids' f6.1 fields hold.
bool tenths_fit(long t, long p) { return t >= -999 && t <= 9999 && p >= -9999 && p <= 99999; }

// The cell's values in tenths, refused where the tile grids' f6.1 field
// cannot hold them.
void to_tenths(const prepared_inputs::state& in, const place& at, const float* t, const float* p,
               long* tenths_t, long* tenths_p) {
  for (std::size_t k = 0; k < in.nt; ++k) {
    tenths_t[k] = tenths(t[k]);
    tenths_p[k] = tenths(p[k]);
    if (tenths_fit(tenths_t[k], tenths_p[k])) continue;
    const bool t_fits = tenths_fit(tenths_t[k], 0);
    const int year = in.first + static_cast<int>(k / 12), month = static_cast<int>(k % 12) + 1;
    char v[32];
    std::snprintf(v, sizeof v, "%.1f", static_cast<double>(t_fits ? p[k] : t[k]));
    const source& tas = in.tas.head();
    const std::string where = ", " + at.name(tas) + ", " + month_text(year, month) + ": " + v;
    if (!t_fits)
      throw input_error(in.tas.files() + (in.averaged ? ", " + in.tasmin.files() : "") +
                        ": variable '" + tas.var_name + "'" + where +
                        " degC is outside -99.9 ... 999.9, which the tile grids' f6.1 field holds");
    throw input_error(in.pr.files() + ": variable '" + in.pr.head().var_name + "'" + where +
                      " mm does not fit the tile grids' f6.1 field (at most 9999.9 mm in a month)");
  }
}

}  // namespace

scan_summary scan_cells(prepared_inputs& inputs, cell_sink& sink,
                        const std::function<void(double)>& progress) {
  prepared_inputs::state& in = inputs.get();
  const source& tas = in.tas.head();
  const std::size_t nt = in.nt, rows = in.rows, cols = in.cols;
  // The months not held of a first year filled in: read from the first held.
  const std::size_t filled = in.filled, held = nt - filled;
  const long from = static_cast<long>(in.first) * 12 + static_cast<long>(filled);
  // Each band is read once per variable over nt months.
  const int variables = in.averaged ? 3 : 2;
  auto tell = [&](std::size_t row0, std::size_t band, int variable, std::size_t done_months) {
    if (!progress || rows == 0 || nt == 0) return;
    double part = (variable + static_cast<double>(done_months) / static_cast<double>(nt)) / variables;
    progress((static_cast<double>(row0) + part * static_cast<double>(band)) /
             static_cast<double>(rows));
  };

  scan_summary n;
  std::vector<long> tenths_t(nt), tenths_p(nt);
  band_scratch raw;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<float> tv, pv, lowest, part_buf, t_year, p_year;
  std::vector<cell_state> states;
  std::vector<std::int32_t> beside;  // a band's tenths where a first year is filled
  // A grid's header-line texts, once per latitude and longitude.
  std::vector<std::string> lat_texts, lon_texts;
  if (!tas.stations) {
    for (double v : tas.lat) lat_texts.push_back(coordinate_text(v));
    for (double v : tas.lon) lon_texts.push_back(coordinate_text(v));
  }
  precipitation_totals pr_totals;
  // Cell c's months, each month of a first year not held filled with the
  // same calendar month a year later, or the last held where there is none.
  auto series_of = [&](std::size_t c, const float*& t, const float*& p, std::vector<float>& t_own,
                       std::vector<float>& p_own) {
    t = tv.data() + c * held;
    p = pv.data() + c * held;
    if (filled == 0) return;
    t_own.resize(nt);
    p_own.resize(nt);
    for (std::size_t k = 0; k < nt; ++k) {
      const std::size_t from_k = k < filled ? std::min(k + 12 - filled, held - 1) : k - filled;
      t_own[k] = t[from_k];
      p_own[k] = p[from_k];
    }
    t = t_own.data();
    p = p_own.data();
  };
  for (std::size_t row0 = 0; row0 < rows; row0 += in.band_rows) {
    const std::size_t band = std::min(in.band_rows, rows - row0);
    in.tas.read_band(row0, band, from, held, raw, tv, part_buf,
                     [&](std::size_t k) { tell(row0, band, 0, k); }, threads, in.pool);
    if (in.averaged) {
      in.tasmin.read_band(row0, band, from, held, raw, lowest, part_buf,
                          [&](std::size_t k) { tell(row0, band, 1, k); }, threads, in.pool);
      for (std::size_t k = 0; k < tv.size(); ++k) tv[k] = (tv[k] + lowest[k]) / 2;
    }
    in.pr.read_band(row0, band, from, held, raw, pv, part_buf,
                    [&](std::size_t k) { tell(row0, band, variables - 1, k); }, threads, in.pool);
    // The checks and the tenths of the band's cells on every core; the
    // cells then go to the sink in order, refused where they were before.
    const std::size_t cells = band * cols;
    states.assign(cells, cell_state{});
    // With a first year filled in a cell's months outnumber its floats:
    // its tenths go beside them.
    if (filled > 0) beside.resize(cells * 2 * nt);
    in_parts(cells, threads, 256, [&](std::size_t c0, std::size_t c1) {
      std::vector<float> t_own, p_own;
      std::vector<std::int32_t> tenths_own;
      for (std::size_t c = c0; c < c1; ++c) {
        const float* t = nullptr;
        const float* p = nullptr;
        series_of(c, t, p, t_own, p_own);
        cell_state& st = states[c];
        for (std::size_t k = 0; k < nt; ++k) {
          st.t_missing += std::isnan(t[k]);
          st.p_missing += std::isnan(p[k]);
        }
        if (st.t_missing || st.p_missing) continue;
        try {
          check_air_temperature(tas, t, nt, in.first, "");
          st.plausible = true;
        } catch (const input_error&) {
          continue;  // refused again below, naming the cell
        }
        st.annual = precipitation_totals::annual_total(p, nt);
        if (filled == 0) tenths_own.resize(2 * nt);
        std::int32_t* own = filled > 0 ? beside.data() + c * 2 * nt : tenths_own.data();
        bool fit = true;
        for (std::size_t k = 0; k < nt; ++k) {
          const long a = tenths(t[k]), b = tenths(p[k]);
          fit = fit && tenths_fit(a, b);
          own[k] = static_cast<std::int32_t>(a);
          own[nt + k] = static_cast<std::int32_t>(b);
        }
        if (!fit) continue;
        st.in_tenths = true;
        if (filled > 0) continue;
        // In place: a cell's tenths take the room of its floats.
        std::memcpy(tv.data() + c * held, own, nt * sizeof(float));
        std::memcpy(pv.data() + c * held, own + nt, nt * sizeof(float));
      }
    }, in.pool);
    static_assert(sizeof(std::int32_t) == sizeof(float));
    for (std::size_t c = 0; c < cells; ++c) {
      const cell_state& st = states[c];
      const place at(tas, row0 + c / cols, c % cols);
      if (std::string why = missing_reason(st.t_missing, st.p_missing, nt, n); !why.empty()) {
        sink.left_out({at.index(tas), at.lon(tas), at.lat(tas), why});
        continue;
      }
      if (st.in_tenths && filled > 0) {
        const std::int32_t* own = beside.data() + c * 2 * nt;
        std::copy_n(own, nt, tenths_t.begin());
        std::copy_n(own + nt, nt, tenths_p.begin());
      } else if (st.in_tenths) {
        const float* tw = tv.data() + c * held;
        const float* pw = pv.data() + c * held;
        for (std::size_t k = 0; k < nt; ++k) {
          std::int32_t a, b;
          std::memcpy(&a, tw + k, sizeof a);
          std::memcpy(&b, pw + k, sizeof b);
          tenths_t[k] = a;
          tenths_p[k] = b;
        }
      } else {
        const float* t = nullptr;
        const float* p = nullptr;
        series_of(c, t, p, t_year, p_year);
        check_air_temperature(tas, t, nt, in.first, at.name(tas));
        to_tenths(in, at, t, p, tenths_t.data(), tenths_p.data());
      }
      pr_totals.add_total(st.annual);
      cell_record rec{n.written + 1,
                      tas.stations ? coordinate_text(at.lon(tas)) : lon_texts[at.lon_i],
                      tas.stations ? coordinate_text(at.lat(tas)) : lat_texts[at.lat_i],
                      at.lon(tas), at.lat(tas), at.index(tas), at.outer, at.inner,
                      tenths_t.data(), tenths_p.data()};
      sink.cell(rec);
      ++n.written;
    }
    tell(row0 + band, 0, 0, 0);
  }
  n.median_annual_pr = pr_totals.median();
  return n;
}

std::vector<std::filesystem::path> expand_files(const std::vector<std::string>& values,
                                                const std::string& option) {
  std::vector<std::filesystem::path> out;
  for (const auto& v : values) {
    if (v.find_first_of("*?[") == std::string::npos || std::filesystem::exists(v)) {
      out.emplace_back(v);
      continue;
    }
    glob_t g{};
    const int status = glob(v.c_str(), 0, nullptr, &g);
    if (status == 0)
      for (std::size_t k = 0; k < g.gl_pathc; ++k) out.emplace_back(g.gl_pathv[k]);
    globfree(&g);
    if (status != 0) throw input_error("--" + option + " '" + v + "' matches no file");
  }
  return out;
}

}  // namespace tgrid::import
